// libFuzzer target: a client's call, from a JSON body (first byte even) or a query string (odd).
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/call.h"
#include "api/json_text.h"

namespace {

void Require(bool holds) {
    if (!holds) {
        abort();
    }
}

// True when no text in value, member names included, holds a NUL byte.
bool NoNul(const Json::Value& value) {
    if (value.isString()) {
        return value.asString().find('\0') == std::string::npos;
    }
    for (auto member = value.begin(); member != value.end(); ++member) {
        if ((value.isObject() && member.name().find('\0') != std::string::npos) ||
            !NoNul(*member)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool query = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    ApiCall call;
    std::string error;
    const bool read = query ? CallFromQuery(text, call, error) : CallFromBody(text, call, error);
    if (!read) {
        Require(!error.empty());
        return 0;
    }
    Require(error.empty() && call.params.isObject());
    Require(NoNul(call.params) && call.api.find('\0') == std::string::npos &&
            call.method.find('\0') == std::string::npos);

    // What was read, written as a body and read again, is the same call.
    Json::Value body(Json::objectValue);
    body["api"] = call.api;
    body["version"] = call.version;
    body["method"] = call.method;
    body["params"] = call.params;
    ApiCall again;
    Require(CallFromBody(CompactLine(body), again, error));
    Require(again.api == call.api && again.version == call.version && again.method == call.method &&
            again.params == call.params);
    return 0;
}
