// IPv6Tunnel: reads the tunnel settings for "get"; merges, compares and applies them for "set".
#include "ipv6tunnel.h"

#include <syslog.h>
#include <vexa/service.h>
#include <vexanetwork/netclient.h>

#include <cstdio>
#include <cstring>
#include <string>

// Every failure is logged with the source file's name and the line of the logging statement.
#define LOG_FAILURE(format, ...) syslog(LOG_ERR, format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kErrorSettings = 4300;      // the settings could not be read or applied
constexpr int kErrorServiceStart = 4314;  // the service did not start with the new settings

constexpr char kParamEnable[] = "tunnel_enable";
constexpr char kParamDefaultGateway[] = "is_default_gateway";
constexpr char kParamAuth[] = "tunnel_auth";
constexpr char kParamUsername[] = "tunnel_username";
constexpr char kParamPassword[] = "tunnel_password";
constexpr char kParamIsp[] = "tunnel_isp";
constexpr char kAnswerConnected[] = "tunnel_connected";
constexpr char kAnswerIp[] = "tunnel_ip";

// "get" never shows the stored password; "set" reads this text back as "keep the password".
constexpr char kPasswordPlaceholder[] = "********";

constexpr char kGatewayType[] = "GTYPE_V6";
constexpr char kTunnelClass[] = "ipv6tunnel";
constexpr char kTunnelInterface[] = "tun";
constexpr char kTunnelService[] = "vexatunnel";
constexpr char kKeyFile[] = "/tmp/ipv6tunnel_info";
constexpr char kKeyDefaultGateway[] = "is_default_gateway";

// The key file's value for the default-gateway choice.
const char* DefaultGatewayValue(bool isDefault) {
    return isDefault ? "yes" : "no";
}

template <size_t N>
bool EndsWithinField(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

bool IsContinuationByte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence that lead begins, or 0 when lead begins none.
size_t SequenceLength(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// How many bytes of text, which is longer than bound, are kept when it is cut to bound bytes: a
// UTF-8 character that the cut would split is left out whole. Bytes that form no character there
// are cut at the bound.
size_t CutOnCharacter(const char* text, size_t bound) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (!IsContinuationByte(bytes[bound])) {
        return bound;
    }
    constexpr size_t kLongestSequence = 4;
    for (size_t lead = bound; lead > 0 && bound - lead < kLongestSequence - 1;) {
        --lead;
        if (!IsContinuationByte(bytes[lead])) {
            return lead + SequenceLength(bytes[lead]) > bound ? lead : bound;
        }
    }
    return bound;
}

// Copies text into the field, NUL-terminated, and nothing behind the NUL. A text too long for
// the field is cut without notice, on a character boundary.
template <size_t N>
void CopyText(char (&dest)[N], const char* text) {
    const size_t length = strnlen(text, N);
    const size_t kept = length < N ? length : CutOnCharacter(text, N - 1);
    snprintf(dest, N, "%.*s", static_cast<int>(kept), text);
}

// A gateway element's priority makes the tunnel the default gateway when it is the integer 0,
// or missing (null). Flags, fractions and texts never do.
bool IsDefaultPriority(const Json::Value& priority) {
    switch (priority.type()) {
        case Json::nullValue:
            return true;
        case Json::intValue:
            return priority.asLargestInt() == 0;
        case Json::uintValue:
            return priority.asLargestUInt() == 0;
        case Json::realValue:
            return priority.asDouble() == 0.0;
        default:
            return false;
    }
}

// Each parameter's name is made into a string once, for both HasParam and GetParam.
bool TakeFlag(const VEXA::APIRequest& request, const std::string& name, bool absentValue) {
    if (!request.HasParam(name)) {
        return absentValue;
    }
    return request.GetParam(name, Json::Value()).asBool();
}

// Copies the requested text into dest, or current when the parameter is absent or equals
// keepText.
template <size_t N>
void TakeText(const VEXA::APIRequest& request, const std::string& name, const char (&current)[N],
              char (&dest)[N], const char* keepText = nullptr) {
    if (!request.HasParam(name)) {
        CopyText(dest, current);
        return;
    }
    const Json::Value value = request.GetParam(name, Json::Value());
    const char* text = value.asCString();
    if (text == nullptr) {
        text = "";
    }
    if (keepText != nullptr && strcmp(text, keepText) == 0) {
        text = current;
    }
    CopyText(dest, text);
}

}  // namespace

IPv6Tunnel::IPv6Tunnel(VEXA::APIRequest* request, VEXA::APIResponse* response)
    : request(request),
      response(response),
      curEnable(false),
      newEnable(false),
      curDefaultGateway(false),
      newDefaultGateway(false),
      curConnected(false),
      data(Json::nullValue) {
    memset(&curConfig, 0, sizeof(curConfig));
    memset(&newConfig, 0, sizeof(newConfig));
    memset(&curAddress, 0, sizeof(curAddress));
}

IPv6Tunnel::~IPv6Tunnel() = default;

int IPv6Tunnel::Get() {
    if (GetData() < 0) {
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }
    data[kParamEnable] = curEnable;
    data[kParamDefaultGateway] = curDefaultGateway;
    data[kParamAuth] = curConfig.anonymous == 0;
    data[kParamUsername] = curConfig.username;
    data[kParamPassword] = curConfig.password[0] != '\0' ? kPasswordPlaceholder : "";
    data[kParamIsp] = curConfig.isp;
    data[kAnswerConnected] = curConnected;
    if (curConnected) {
        const char* addr = curAddress.addr;
        data[kAnswerIp] = Json::Value(addr, addr + strnlen(addr, sizeof(curAddress.addr)));
    } else {
        data[kAnswerIp] = "";
    }
    response->SetSuccess(data);
    return 0;
}

int IPv6Tunnel::Set() {
    if (GetData() < 0) {
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }
    Check();
    if (IsChange() && SetData() < 0) {
        return -1;
    }
    response->SetSuccess(Json::Value());
    return 0;
}

// Reads the state alone, into members that the constructor zeroed: "get" builds its answer from
// it, and "set", which sends none, builds nothing.
int IPv6Tunnel::GetData() {
    if (!GetGatewayInfo()) {
        LOG_FAILURE("%s:%d Failed to get gateway info");
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }

    // A record whose texts don't end within their fields can't be used: treat it as unread.
    const int stored = VEXATunnelConfigGet(&curConfig);
    if ((stored != 0 && stored != 1) || !EndsWithinField(curConfig.isp) ||
        !EndsWithinField(curConfig.username) || !EndsWithinField(curConfig.password)) {
        LOG_FAILURE("%s:%d Failed to get ipv6 tunnel info");
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }
    curEnable = stored == 1;

    const int connected = VEXALnxV6IPGet(kTunnelInterface, &curAddress, VEXA_V6IP_GLOBAL);
    if (connected == -1) {
        response->SetError(kErrorSettings, Json::Value());
        LOG_FAILURE("%s:%d Failed to get ipv6 (tun)");
        return -1;
    }
    curConnected = connected != 0;
    return 0;
}

bool IPv6Tunnel::GetGatewayInfo() {
    vexanetwork::dbus::NetClient client;
    Json::Value query;
    Json::Value result;
    query["type"] = kGatewayType;

    if (client.GetGatewayListData(query, result) < 0) {
        LOG_FAILURE("%s:%d Failed to GetGatewayListData");
        return false;
    }
    const Json::Value& list = result;
    if (!list.isNull() && !list.isArray()) {
        LOG_FAILURE("%s:%d Failed to read the gateway list: not an array");
        return false;
    }

    // The first element of the tunnel's class decides; priority 0 makes it the default gateway.
    // Elements that are not objects, and classes that are not texts, never match.
    curDefaultGateway = false;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& element = list[i];
        if (!element.isObject()) {
            continue;
        }
        const Json::Value& elementClass = element["class"];
        if (!elementClass.isString() || elementClass.asString() != kTunnelClass) {
            continue;
        }
        const Json::Value& priority = element["priority"];
        curDefaultGateway = IsDefaultPriority(priority);
        break;
    }
    return true;
}

int IPv6Tunnel::Check() {
    newEnable = TakeFlag(*request, kParamEnable, curEnable);
    newDefaultGateway = TakeFlag(*request, kParamDefaultGateway, false);
    const std::string auth(kParamAuth);
    if (request->HasParam(auth)) {
        newConfig.anonymous = request->GetParam(auth, Json::Value()).asBool() ? 0 : 1;
    } else {
        newConfig.anonymous = curConfig.anonymous;
    }
    TakeText(*request, kParamUsername, curConfig.username, newConfig.username);
    TakeText(*request, kParamPassword, curConfig.password, newConfig.password,
             kPasswordPlaceholder);
    TakeText(*request, kParamIsp, curConfig.isp, newConfig.isp);
    return 0;
}

bool IPv6Tunnel::IsChange() const {
    return newEnable != curEnable || newDefaultGateway != curDefaultGateway ||
           newConfig.anonymous != curConfig.anonymous ||
           strcmp(newConfig.username, curConfig.username) != 0 ||
           strcmp(newConfig.password, curConfig.password) != 0 ||
           strcmp(newConfig.isp, curConfig.isp) != 0;
}

int IPv6Tunnel::SetData() {
    if (!newEnable) {
        if (VLIBServiceStop(kTunnelService, 0) >= 0) {
            return 0;
        }
        LOG_FAILURE("%s:%d Failed to stop tunnel service");
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }

    if (VEXATunnelConfigSet(&newConfig) == -1) {
        LOG_FAILURE("%s:%d Failed to write tunnel config");
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }
    if (VLIBCFileSetKeyValue(kKeyFile, kKeyDefaultGateway, DefaultGatewayValue(newDefaultGateway),
                             0) < 0) {
        LOG_FAILURE("%s:%d Failed to set tunnel key: %s", kKeyDefaultGateway);
        // The service never stopped: with the old record back it goes on as it ran.
        RestoreConfig();
        response->SetError(kErrorSettings, Json::Value());
        return -1;
    }
    // The stop before the start is made whether or not the service runs; its result doesn't count.
    VLIBServiceStop(kTunnelService, 0);
    if (VLIBServiceStart(kTunnelService, 0) >= 0) {
        return 0;
    }

    // Put the previous settings back: a tunnel that was off is stopped once more, one that ran is
    // started again with them. Without the old record back it is not started, since the start
    // would run the failing record again.
    LOG_FAILURE("%s:%d Failed to start tunnel service");
    const bool restored = RestoreConfig();
    if (!curEnable) {
        VLIBServiceStop(kTunnelService, 0);
    } else if (restored) {
        if (VLIBCFileSetKeyValue(kKeyFile, kKeyDefaultGateway,
                                 DefaultGatewayValue(curDefaultGateway), 0) < 0) {
            LOG_FAILURE("%s:%d Failed to restore tunnel key: %s", kKeyDefaultGateway);
        }
        if (VLIBServiceStart(kTunnelService, 0) < 0) {
            LOG_FAILURE("%s:%d Failed to restart tunnel service");
        }
    }
    response->SetError(kErrorServiceStart, Json::Value());
    return -1;
}

bool IPv6Tunnel::RestoreConfig() {
    if (VEXATunnelConfigSet(&curConfig) == -1) {
        LOG_FAILURE("%s:%d Failed to restore tunnel config");
        return false;
    }
    return true;
}
