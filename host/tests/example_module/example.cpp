// An example web API module: the API "Example.Value", version 1, keeps one text while it is
// loaded. "get" answers {"value": text}; "set" takes the parameter "value", records it in the
// platform's key file /tmp/example_value and keeps it.
#include <vexa/service.h>
#include <vexa/webapi.h>

#include <mutex>
#include <string>

namespace {

constexpr char kApiName[] = "Example.Value";
constexpr int32_t kApiVersion = 1;
constexpr char kParam[] = "value";
constexpr char kKeyFile[] = "/tmp/example_value";
constexpr int kErrorNoValue = 4001;      // "set" without the parameter "value"
constexpr int kErrorNotRecorded = 4002;  // the key file could not be written

// The host may call into a module from more than one thread.
std::mutex valueLock;
std::string value;

}  // namespace

namespace Example {

VEXA_WEBAPI_EXPORT void Get(VEXA::APIRequest*, VEXA::APIResponse* response) {
    Json::Value answer(Json::objectValue);
    {
        std::lock_guard<std::mutex> locked(valueLock);
        answer[kParam] = value;
    }
    response->SetSuccess(answer);
}

VEXA_WEBAPI_EXPORT void Set(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    if (!request->HasParam(kParam)) {
        response->SetError(kErrorNoValue, Json::Value());
        return;
    }
    // A value that is not a text throws here, and the host answers that it was wrongly typed.
    const std::string text = request->GetParam(kParam, Json::Value()).asString();
    std::lock_guard<std::mutex> locked(valueLock);
    if (VLIBCFileSetKeyValue(kKeyFile, kParam, text.c_str(), 0) < 0) {
        response->SetError(kErrorNotRecorded, Json::Value());
        return;
    }
    value = text;
    response->SetSuccess(Json::Value());
}

}  // namespace Example

extern VEXA_WEBAPI_EXPORT const APITableEntry gTable[3];
const APITableEntry gTable[3] = {
    {kApiName, kApiVersion, "get", Example::Get},
    {kApiName, kApiVersion, "set", Example::Set},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable() {
    return gTable;
}
