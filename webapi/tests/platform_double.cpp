/*
 * Records what the module does and answers it from the script. A platform or framework call first
 * goes through Called(), which adds it to the one recorder and may throw; after that the function
 * fills in its outputs and returns the scripted result. Calls that a request can repeat get theirs
 * from ResultOf(), which counts the recorded calls and so has to run after Called(). Log lines
 * take their own way through RecordLog(), which adds them to the same call list, so their order
 * among the other calls can be checked.
 */
#include "platform_double.h"

#include <json/writer.h>
#include <syslog.h>
#include <vexa/service.h>
#include <vexa/webapi.h>
#include <vexanetwork/netclient.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace testdouble {

Recorder& Platform() {
    static Recorder recorder;
    return recorder;
}

TunnelConfig Record(int anonymous, const std::string& isp, const std::string& username,
                    const std::string& password) {
    TunnelConfig config;
    // Clears the whole record, so the bytes behind a shorter text are zeros and a written record
    // can be compared with this one byte by byte.
    memset(&config, 0, sizeof(config));
    config.anonymous = static_cast<uint8_t>(anonymous);
    memcpy(config.isp, isp.data(), std::min(isp.size(), sizeof(config.isp)));
    memcpy(config.username, username.data(), std::min(username.size(), sizeof(config.username)));
    memcpy(config.password, password.data(), std::min(password.size(), sizeof(config.password)));
    return config;
}

std::string Describe(const TunnelConfig& config) {
    auto text = [](const char* field, size_t size) {
        // A text as long as its field has no zero byte behind it; strnlen stops at the field's
        // end.
        return std::string(field, strnlen(field, size));
    };
    return "{anonymous=" + std::to_string(config.anonymous) +
           ", isp=" + text(config.isp, sizeof(config.isp)) +
           ", username=" + text(config.username, sizeof(config.username)) +
           ", password=" + text(config.password, sizeof(config.password)) + "}";
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

namespace {

// Records the call before it throws, so the list also shows the call that failed.
void Called(const std::string& call, const std::string& name) {
    Platform().calls.push_back(call);
    if (Platform().script.throwIn == name) {
        throw std::runtime_error("scripted failure in " + name);
    }
}

template <typename T>
const char* Zeroed(const T* record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    return std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; }) ? "zeroed"
                                                                                         : "dirty";
}

// The scripted result of the call just recorded under name, by whether it is the first such.
int ResultOf(const CallResult& result, const std::string& name) {
    // The current call is already in the list, so the first one counts as 1. With startResult {-1,
    // 1} the first start returns -1 and the second, counted as 2, returns 1. The parenthesis
    // behind the name keeps a longer name with the same beginning from being counted.
    const std::vector<std::string>& calls = Platform().calls;
    const auto made = std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.compare(0, name.size() + 1, name + "(") == 0;
    });
    return made <= 1 ? result.first : result.later;
}

void RecordLog(int priority, const char* format, va_list args) {
    LogLine log{priority, format, "", 0, ""};
    // Arguments are read only for formats that begin with file and line, and in the order in which
    // they were passed, since va_arg can't skip or go back.
    if (strncmp(format, "%s:%d", 5) == 0) {
        const char* file = va_arg(args, const char*);
        log.file = file != nullptr ? file : "(null)";
        log.line = va_arg(args, int);
        // The search starts behind the first five characters, so the file's own %s doesn't count.
        // "%s:%d Failed to set tunnel key: %s" has a third argument, "%s:%d Failed to start tunnel
        // service" has none.
        if (strstr(format + 5, "%s") != nullptr) {
            const char* argument = va_arg(args, const char*);
            log.argument = argument != nullptr ? argument : "(null)";
        }
    }
    Platform().logs.push_back(log);
    // Stores the format unexpanded, so expected lists don't change when the module's source lines
    // move.
    Platform().calls.push_back("syslog(" + std::to_string(priority) + ", " + format + ")");
}

}  // namespace
}  // namespace testdouble

using testdouble::Called;
using testdouble::Compact;
using testdouble::Platform;
using testdouble::ResultOf;

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    testdouble::RecordLog(priority, format, args);
    va_end(args);
}

// With fortified builds glibc's header turns syslog into this function, so both names have to lead
// to the recorder.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    testdouble::RecordLog(priority, format, args);
    va_end(args);
}

namespace VEXA {

APIRequest::APIRequest(const Json::Value& params) : params_(params) {}
APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const {
    Called("HasParam(" + name + ")", "HasParam");
    return params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
    Called("GetParam(" + name + ", " + Compact(defaultValue) + ")", "GetParam");
    lastParamName_ = name;
    return params_.get(name, defaultValue);
}

const std::string& APIRequest::LastParamName() const {
    return lastParamName_;
}

APIResponse::APIResponse() : outcome_(Outcome::None), errorCode_(0) {}
APIResponse::~APIResponse() = default;

void APIResponse::SetSuccess(const Json::Value& value) {
    // Comes before the fields are set, so a scripted throw leaves the response as it was.
    Called("SetSuccess(" + Compact(value) + ")", "SetSuccess");
    outcome_ = Outcome::Success;
    value_ = value;
}

void APIResponse::SetError(int code, const Json::Value& value) {
    Called("SetError(" + std::to_string(code) + ", " + Compact(value) + ")", "SetError");
    outcome_ = Outcome::Error;
    errorCode_ = code;
    value_ = value;
}

APIResponse::Outcome APIResponse::GetOutcome() const {
    return outcome_;
}
int APIResponse::GetErrorCode() const {
    return errorCode_;
}
const Json::Value& APIResponse::GetValue() const {
    return value_;
}

}  // namespace VEXA

namespace vexanetwork {
namespace dbus {

NetClient::NetClient() {
    Called("NetClient()", "NetClient");
}

NetClient::~NetClient() {
    // Doesn't use Called(): a destructor is noexcept by default, and a throw from it would end the
    // program.
    Platform().calls.push_back("~NetClient()");
}

int NetClient::GetGatewayListData(Json::Value& query, Json::Value& result) {
    Called("GetGatewayListData(" + Compact(query) + ", " + Compact(result) + ")",
           "GetGatewayListData");
    // A negative result leaves the caller's value untouched.
    if (Platform().script.gatewayResult >= 0) {
        result = Platform().script.gatewayList;
    }
    return Platform().script.gatewayResult;
}

}  // namespace dbus
}  // namespace vexanetwork

extern "C" int VEXATunnelConfigGet(TunnelConfig* config) {
    Called(std::string("VEXATunnelConfigGet(") + testdouble::Zeroed(config) + ")",
           "VEXATunnelConfigGet");
    *config = Platform().script.stored;
    return Platform().script.configGetResult;
}

extern "C" int VEXATunnelConfigSet(const TunnelConfig* config) {
    // Kept apart from the call text, which shows each field only up to its first zero byte. It is
    // stored before Called(), so it is there even when the call throws.
    Platform().written.push_back(*config);
    Called("VEXATunnelConfigSet(" + testdouble::Describe(*config) + ")", "VEXATunnelConfigSet");
    return ResultOf(Platform().script.configSetResult, "VEXATunnelConfigSet");
}

extern "C" int VEXALnxV6IPGet(const char* ifname, IPv6AddrInfo* info, int flags) {
    Called(std::string("VEXALnxV6IPGet(") + ifname + ", " + testdouble::Zeroed(info) + ", " +
               std::to_string(flags) + ")",
           "VEXALnxV6IPGet");
    // Copies no terminating zero byte and never more than the record holds; the bytes behind the
    // address stay as the caller set them.
    const std::string& addr = Platform().script.ipAddr;
    memcpy(info, addr.data(), std::min(addr.size(), sizeof(*info)));
    return Platform().script.ipResult;
}

extern "C" int VLIBServiceStart(const char* name, int flags) {
    Called(std::string("VLIBServiceStart(") + name + ", " + std::to_string(flags) + ")",
           "VLIBServiceStart");
    return ResultOf(Platform().script.startResult, "VLIBServiceStart");
}

extern "C" int VLIBServiceStop(const char* name, int flags) {
    Called(std::string("VLIBServiceStop(") + name + ", " + std::to_string(flags) + ")",
           "VLIBServiceStop");
    return ResultOf(Platform().script.stopResult, "VLIBServiceStop");
}

extern "C" int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                    int flags) {
    Called(std::string("VLIBCFileSetKeyValue(") + path + ", " + key + ", " + value + ", " +
               std::to_string(flags) + ")",
           "VLIBCFileSetKeyValue");
    return ResultOf(Platform().script.keyResult, "VLIBCFileSetKeyValue");
}
