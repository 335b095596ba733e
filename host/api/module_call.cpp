#include "api/module_call.h"

#include <json/value.h>

#include <string_view>

#include "api/json_text.h"
#include "http/access_log.h"

namespace {

constexpr uint16_t kOk = 200;
constexpr uint16_t kBadRequest = 400;
constexpr uint16_t kInternalError = 500;

// A module's success, {"data":...,"success":true} as CompactLine writes it, with the data written
// from the module's own value: a copy of it, for an object to write, would be the biggest thing
// alive in a call that answers a long list.
std::string SuccessBody(const Json::Value& data) {
    constexpr std::string_view kBefore = R"({"data":)";
    constexpr std::string_view kAfter = ",\"success\":true}\n";
    std::string text;
    text.reserve(256);
    text += kBefore;
    AppendCompact(text, data);
    text += kAfter;
    return text;
}

frames::Answer HostError(uint64_t id, uint16_t status, const std::string& message) {
    return frames::Answer{id, status, "host error", "", HostErrorBody(status, message)};
}

}  // namespace

std::string HostErrorBody(unsigned status, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["success"] = false;
    body["error"]["code"] = static_cast<int>(status);
    body["error"]["message"] = message;
    return CompactLine(body);
}

frames::Answer RunModuleCall(APIHandler handler, const std::string& api, const std::string& method,
                             uint64_t id, const std::string& params) {
    Json::Value parsed(Json::objectValue);
    if (!ParseJson(params, parsed) || !parsed.isObject()) {
        return HostError(id, kInternalError, "the call's parameters did not reach the module");
    }
    VEXA::APIRequest apiRequest(parsed);
    VEXA::APIResponse apiResponse;
    // What the exception says goes to the log only: it may tell more than a client should see.
    auto failed = [&](const std::string& what) {
        frames::Answer answer = HostError(id, kInternalError, "the handler failed");
        answer.log =
            Printable(api) + " " + Printable(method) + ": the handler failed: " + Printable(what);
        return answer;
    };
    try {
        handler(&apiRequest, &apiResponse);
    } catch (const Json::LogicError& e) {
        if (!apiRequest.LastParamName().empty()) {
            return HostError(id, kBadRequest,
                             "parameter \"" + apiRequest.LastParamName() + "\" has the wrong type");
        }
        return failed(e.what());
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("an exception of unknown type");
    }
    switch (apiResponse.GetOutcome()) {
        case VEXA::APIResponse::Outcome::Success:
            return frames::Answer{id, kOk, "ok", "", SuccessBody(apiResponse.GetValue())};
        case VEXA::APIResponse::Outcome::Error: {
            Json::Value body(Json::objectValue);
            body["success"] = false;
            body["error"]["code"] = apiResponse.GetErrorCode();
            return frames::Answer{id, kOk, "error " + std::to_string(apiResponse.GetErrorCode()),
                                  "", CompactLine(body)};
        }
        case VEXA::APIResponse::Outcome::None:
            break;
    }
    return HostError(id, kInternalError, "the handler gave no answer");
}
