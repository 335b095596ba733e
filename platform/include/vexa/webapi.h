// Web API framework: the request and response objects that a host hands to a module's
// handlers, and the row of a module's API table.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What a module exports: it is built with hidden visibility, so each symbol that the host reads
// (GetAPITable, gTable and the entry functions) is declared with this.
#define VEXA_WEBAPI_EXPORT __attribute__((visibility("default")))

namespace VEXA {

// One client request: its parameters, by name.
class APIRequest {
public:
    explicit APIRequest(const Json::Value& params);
    ~APIRequest();
    APIRequest(const APIRequest&) = delete;
    APIRequest& operator=(const APIRequest&) = delete;

    bool HasParam(const std::string& name) const;
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

    // Name of the parameter that GetParam handed out last ("" before the first), so that a host
    // can name the parameter whose value a handler failed to convert.
    const std::string& LastParamName() const;

private:
    Json::Value params_;
    mutable std::string lastParamName_;
};

// The outcome of one request. The first SetError fixes it; SetSuccess after an error is ignored.
class APIResponse {
public:
    enum class Outcome { None, Success, Error };

    APIResponse();
    ~APIResponse();
    APIResponse(const APIResponse&) = delete;
    APIResponse& operator=(const APIResponse&) = delete;

    void SetSuccess(const Json::Value& value);
    void SetError(int code, const Json::Value& value);

    Outcome GetOutcome() const;
    int GetErrorCode() const;
    const Json::Value& GetValue() const;

private:
    Outcome outcome_;
    int errorCode_;
    Json::Value value_;
};

}  // namespace VEXA

// A module's handler for one API, version and method.
using APIHandler = void (*)(VEXA::APIRequest* request, VEXA::APIResponse* response);

// One row of a module's API table; a row whose fields are all zero ends the table.
struct APITableEntry {
    const char* api;
    int32_t version;
    const char* method;
    APIHandler handler;
};

static_assert(offsetof(APITableEntry, api) == 0, "api comes first");
static_assert(offsetof(APITableEntry, version) == sizeof(void*), "version follows api");
static_assert(offsetof(APITableEntry, method) == 2 * sizeof(void*), "method follows version");
static_assert(offsetof(APITableEntry, handler) == 3 * sizeof(void*), "handler comes last");
static_assert(sizeof(void*) != 4 || sizeof(APITableEntry) == 16, "a row is 16 bytes on 32-bit");

// Exported by every module: the first row of its table.
extern "C" VEXA_WEBAPI_EXPORT const APITableEntry* GetAPITable();
