// A peer of webapi-host that a user could pick instead: the same module served by a minimal
// libmicrohttpd server, GET /webapi?api=…&version=…&method=…&name=value… only, a value that
// parses as JSON taken as JSON. Listens on a free loopback port, prints it, stops on SIGINT or
// SIGTERM. JSON is read and written by the host's own code. Usage: mhd_peer [MODULE]; the
// platform's root comes from VEXA_ROOT.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/json_text.h"
#include "peer_module.h"

namespace {

constexpr char kPath[] = "/webapi";
constexpr unsigned kIdleSeconds = 5;
constexpr unsigned kListenBacklog = 128;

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
    const std::string text = CompactLine(body);
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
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

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, Serve, &module,
        MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, kListenBacklog,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        fprintf(stderr, "mhd_peer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    printf("listening on http://127.0.0.1:%u/\n", bound != nullptr ? bound->port : 0u);
    fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    MHD_stop_daemon(daemon);
    return 0;
}
