// A peer of webapi-host that a user could pick instead: the same module served by a minimal
// libmicrohttpd server, GET /webapi?api=…&version=…&method=…&name=value… only, a value that
// parses as JSON taken as JSON. Listens on a free loopback port, prints it, stops on SIGINT or
// SIGTERM. JSON is read and written by the host's own code. Usage: mhd_peer [MODULE]; the
// platform's root comes from VEXA_ROOT.
#include <microhttpd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/json_text.h"
#include "mhd_server.h"
#include "peer_module.h"

namespace {

constexpr char kPath[] = "/webapi";

struct Query {
    std::string api;
    std::string version;
    std::string method;
    Json::Value params{Json::objectValue};
    std::string error;
};

Json::Value ValueOf(const std::string& text) {
    Json::Value value;
    return ParseJson(text, value) ? value : Json::Value(text);
}

MHD_Result TakeArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
    Query& query = *static_cast<Query*>(cls);
    const std::string name = key;
    const std::string text = value != nullptr ? value : "";
    std::string* field = name == "api"       ? &query.api
                         : name == "version" ? &query.version
                         : name == "method"  ? &query.method
                                             : nullptr;
    if ((field != nullptr && !field->empty()) || query.params.isMember(name)) {
        query.error = "\"" + name + "\" is given twice";
    } else if (field != nullptr) {
        *field = text;
    } else {
        query.params[name] = ValueOf(text);
    }
    return MHD_YES;
}

MHD_Result Answer(MHD_Connection* connection, unsigned status, const Json::Value& body) {
    return AnswerJson(connection, status, CompactLine(body));
}

MHD_Result Failure(MHD_Connection* connection, unsigned status, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["success"] = false;
    body["error"]["code"] = status;
    body["error"]["message"] = message;
    return Answer(connection, status, body);
}

MHD_Result Serve(void* cls, MHD_Connection* connection, const char* url, const char* method,
                 const char*, const char*, size_t*, void** called) {
    // Answered on the second call, once the whole request is read: an answer given on the
    // first one closes the connection, since the library can't know whether a body follows.
    static int headerRead;
    if (*called == nullptr) {
        *called = &headerRead;
        return MHD_YES;
    }
    PeerModule& module = *static_cast<PeerModule*>(cls);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        return Failure(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served");
    }
    if (strcmp(url, kPath) != 0) {
        return Failure(connection, MHD_HTTP_NOT_FOUND, "only /webapi is served");
    }
    Query query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, TakeArgument, &query);
    if (!query.error.empty()) {
        return Failure(connection, MHD_HTTP_BAD_REQUEST, query.error);
    }
    char* end = nullptr;
    const long version = strtol(query.version.c_str(), &end, 10);
    if (query.version.empty() || *end != '\0' || version < INT_MIN || version > INT_MAX) {
        return Failure(connection, MHD_HTTP_BAD_REQUEST, "\"version\" must be an integer");
    }
    const APIHandler handler = module.Find(query.api, static_cast<int>(version), query.method);
    if (handler == nullptr) {
        return Failure(connection, MHD_HTTP_NOT_FOUND, "unknown API, version or method");
    }

    VEXA::APIRequest request(query.params);
    VEXA::APIResponse response;
    try {
        module.Call(query.method, handler, request, response);
    } catch (const std::exception& e) {
        return Failure(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                       std::string("the handler failed: ") + e.what());
    }
    Json::Value body(Json::objectValue);
    switch (response.GetOutcome()) {
        case VEXA::APIResponse::Outcome::Success:
            body["success"] = true;
            body["data"] = response.GetValue();
            return Answer(connection, MHD_HTTP_OK, body);
        case VEXA::APIResponse::Outcome::Error:
            body["success"] = false;
            body["error"]["code"] = response.GetErrorCode();
            return Answer(connection, MHD_HTTP_OK, body);
        case VEXA::APIResponse::Outcome::None:
            break;
    }
    return Failure(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "the handler gave no answer");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : MODULE_PATH;
    PeerModule module;
    std::string error;
    if (!module.Load(path, error)) {
        fprintf(stderr, "mhd_peer: %s\n", error.c_str());
        return 1;
    }
    return ServeUntilStopped("mhd_peer", Serve, &module);
}
