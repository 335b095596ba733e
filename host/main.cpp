// webapi-host: loads web API modules and serves them over HTTP, with a settings page.
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "http_server.h"
#include "listen_address.h"
#include "module_registry.h"
#include "static_files.h"
#include "tls_setup.h"
#include "token_file.h"
#include "web_api.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8460";
constexpr size_t kDefaultMaxConnections = 512;

// A path relative to the folder of this program.
std::string BesideProgram(const std::string& relative) {
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? relative : (program.parent_path() / relative).lexically_normal().string();
}

// The first of the paths that exists, or the first one.
std::string FirstExisting(std::initializer_list<std::string> paths) {
    for (const std::string& path : paths) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return *paths.begin();
}

int Fail(const std::string& message) {
    fprintf(stderr, "webapi-host: %s\n", message.c_str());
    return 1;
}

std::string Describe(const http_server::Endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Each connection holds a descriptor: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves web API modules over HTTP or HTTPS, with a settings page."};
    std::vector<std::string> modules;
    std::string listenText = kDefaultListen;
    std::string tokenFile;
    // Defaults: the installed module and page beside this program, else those of the build.
    const std::string defaultModule =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_MODULE), WEBAPI_HOST_BUILD_MODULE});
    std::string www =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_WWW), WEBAPI_HOST_BUILD_WWW});
    std::string root;
    std::vector<std::string> allowHosts;
    http_server::Limits limits;
    limits.maxConnections = kDefaultMaxConnections;
    app.add_option("--module", modules, "Web API module to serve (repeatable)")
        ->default_str(defaultModule);
    app.add_option("--listen", listenText,
                   "Name or address and port to listen on, HOST:PORT (port 0: any)")
        ->capture_default_str();
    app.add_option("--token-file", tokenFile,
                   "File holding the access token that every API request must bear");
    app.add_option("--allow-host", allowHosts,
                   "Another name by which clients reach this host (repeatable)");
    app.add_option("--max-connections", limits.maxConnections,
                   "Connections open at once; past it, a new one takes the place of the one that "
                   "has waited longest for its request, else of the one idle the longest, else of "
                   "the one slowest to read its answer, and is closed when all are busy")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections-per-client", limits.maxConnectionsPerClient,
                   "Connections open at once from one client address; past it, its new ones are "
                   "closed at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    bool serial = false;
    app.add_flag(
        "--serial", serial,
        "Run every call of a module alone, \"get\" too (by default they run side by side)");
    TlsOptions tlsOptions;
    app.add_option("--tls-cert", tlsOptions.certificateFile,
                   "PEM file of the certificate (and its chain) to serve HTTPS with");
    app.add_option("--tls-key", tlsOptions.keyFile,
                   "PEM file of the certificate's key, which only its owner may read");
    app.add_flag("--insecure-http", tlsOptions.insecureHttp,
                 "Plain HTTP off loopback too: tokens and passwords then cross the network in "
                 "clear");
    app.add_option("--www", www, "Folder of the settings page")->capture_default_str();
    app.add_option("--root", root,
                   "Appliance root folder of the stand-in platform (sets VEXA_ROOT)");
    CLI11_PARSE(app, argc, argv);
    if (modules.empty()) {
        modules.push_back(defaultModule);
    }

    ListenAddress listen;
    if (!ParseListen(listenText, listen)) {
        return Fail("--listen wants HOST:PORT, not " + listenText);
    }
    std::vector<http_server::Endpoint> endpoints;
    std::string error;
    if (!Resolve(listen, endpoints, error)) {
        return Fail(error);
    }
    std::string token;
    if (!tokenFile.empty() && !ReadTokenFile(tokenFile, token, error)) {
        return Fail(error);
    }
    bool loopback = true;
    for (const http_server::Endpoint& endpoint : endpoints) {
        loopback = loopback && IsLoopback(endpoint.address());
        if (token.empty() && !IsLoopback(endpoint.address())) {
            return Fail("listening on " + listen.name + " needs --token-file: it resolves to " +
                        endpoint.address().to_string() + ", which is not loopback");
        }
    }
    if (!root.empty()) {
        std::error_code made;
        std::filesystem::create_directories(root, made);
        setenv("VEXA_ROOT", std::filesystem::absolute(root).c_str(), 1);
    }

    // The modules' log lines go to standard error too.
    openlog("webapi-host", LOG_PERROR | LOG_PID, LOG_USER);

    ModuleRegistry registry;
    for (const std::string& module : modules) {
        if (!registry.Load(module, error)) {
            return Fail(error);
        }
    }
    StaticFiles page;
    if (!www.empty() && !page.Open(www, error)) {
        fprintf(stderr, "webapi-host: %s; the page is not served\n", error.c_str());
    }

    // SIGINT and SIGTERM are taken by one thread, which stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    WebApi api(registry, page, token, serial);
    TlsSetup tls;  // before the server, which uses its context
    http_server::Server server(api, limits, http_server::DefaultThreads());
    if (!server.Listen(endpoints, error)) {
        return Fail(error);
    }
    const char* vexaRoot = getenv("VEXA_ROOT");
    const std::string platformRoot = vexaRoot != nullptr ? vexaRoot : "/";
    if (!SetUpTls(tlsOptions, listen.name, loopback, platformRoot, tls, error)) {
        return Fail(error);
    }
    for (const std::string& note : tls.notes) {
        fprintf(stderr, "webapi-host: %s\n", note.c_str());
    }
    if (tls.context) {
        server.UseTls(*tls.context);
    }
    const unsigned short port = server.Endpoints().front().port();
    // Requests must name this host: the listen name, an address listened on, or localhost.
    std::vector<std::string> names = allowHosts;
    names.insert(names.end(), {listen.name, "localhost"});
    for (const http_server::Endpoint& endpoint : server.Endpoints()) {
        names.push_back(endpoint.address().to_string());
        fprintf(stderr, "webapi-host: listening on %s\n", Describe(endpoint).c_str());
    }
    api.AllowHosts(names, port, tls.context.has_value());

    for (const std::string& served : registry.Describe()) {
        fprintf(stderr, "webapi-host: serving %s\n", served.c_str());
    }
    fprintf(stderr, "webapi-host: platform root %s\n", platformRoot.c_str());
    const bool v6 = listen.name.find(':') != std::string::npos;
    printf("webapi-host: listening on %s://%s%s%s:%u/\n", tls.context ? "https" : "http",
           v6 ? "[" : "", listen.name.c_str(), v6 ? "]" : "", port);
    fflush(stdout);

    // A signal that comes before serving begins is not lost: Run() then returns at once.
    std::thread stopper([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        fprintf(stderr, "webapi-host: stopping on %s\n", strsignal(received));
        server.Stop();
    });
    server.Run();
    stopper.join();
    api.Stop();
    fprintf(stderr, "webapi-host: stopped\n");
    return 0;
}
