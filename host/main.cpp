// webapi-host: loads web API modules and serves them over HTTP, with a settings page.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "module_registry.h"
#include "web_api.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8460";
constexpr int kListenBacklog = 128;

struct Listen {
    std::string host;
    int port = 0;
};

bool ParseListen(const std::string& text, Listen& listen) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    listen.host = text.substr(0, colon);
    if (listen.host.size() > 2 && listen.host.front() == '[' && listen.host.back() == ']') {
        listen.host = listen.host.substr(1, listen.host.size() - 2);
    }
    try {
        size_t used = 0;
        listen.port = std::stoi(text.substr(colon + 1), &used);
        return used == text.size() - colon - 1 && listen.port >= 0 && listen.port <= 65535;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::getline(file, token);
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
    }
    if (token.empty()) {
        error = "the token file " + path + " holds no token";
        return false;
    }
    return true;
}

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves web API modules over HTTP, with a settings page."};
    std::vector<std::string> modules;
    std::string listenText = kDefaultListen;
    std::string tokenFile;
    // Defaults: the installed module and page beside this program, else those of the build.
    const std::string defaultModule =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_MODULE), WEBAPI_HOST_BUILD_MODULE});
    std::string www =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_WWW), WEBAPI_HOST_BUILD_WWW});
    std::string root;
    app.add_option("--module", modules, "Web API module to serve (repeatable)")
        ->default_str(defaultModule);
    app.add_option("--listen", listenText, "Address and port to listen on, HOST:PORT (port 0: any)")
        ->capture_default_str();
    app.add_option("--token-file", tokenFile,
                   "File holding the access token that every API request must bear");
    app.add_option("--www", www, "Folder of the settings page")->capture_default_str();
    app.add_option("--root", root,
                   "Appliance root folder of the stand-in platform (sets VEXA_ROOT)");
    CLI11_PARSE(app, argc, argv);
    if (modules.empty()) {
        modules.push_back(defaultModule);
    }

    Listen listen;
    if (!ParseListen(listenText, listen)) {
        return Fail("--listen wants HOST:PORT, not " + listenText);
    }
    std::string token;
    std::string error;
    if (!tokenFile.empty() && !ReadToken(tokenFile, token, error)) {
        return Fail(error);
    }
    if (token.empty() && !IsLoopback(listen.host)) {
        return Fail("listening on " + listen.host + " needs --token-file");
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

    // SIGINT and SIGTERM are taken by one thread, which stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    // Answers are small and written in parts: without this, each waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100);
    // The library listens with a backlog of 5, too short for a burst of clients: connections
    // beyond it stall for seconds. The listening socket is noted here and given a longer one.
    int listening = -1;
    server.set_socket_options([&listening](socket_t socket) {
        httplib::default_socket_options(socket);
        listening = socket;
    });
    ServeWebApi(server, registry, token);
    if (!www.empty() && std::filesystem::is_directory(www) && !server.set_mount_point("/", www)) {
        return Fail("cannot serve the page folder " + www);
    }

    const int port = listen.port == 0
                         ? server.bind_to_any_port(listen.host)
                         : (server.bind_to_port(listen.host, listen.port) ? listen.port : -1);
    if (port < 0) {
        return Fail("cannot listen on " + listenText);
    }
    if (listening >= 0 && ::listen(listening, kListenBacklog) != 0) {
        return Fail("cannot listen on " + listenText + ": " + strerror(errno));
    }
    for (const std::string& served : registry.Describe()) {
        fprintf(stderr, "webapi-host: serving %s\n", served.c_str());
    }
    const char* vexaRoot = getenv("VEXA_ROOT");
    fprintf(stderr, "webapi-host: platform root %s\n", vexaRoot != nullptr ? vexaRoot : "/");
    const bool v6 = listen.host.find(':') != std::string::npos;
    printf("webapi-host: listening on http://%s%s%s:%d/\n", v6 ? "[" : "", listen.host.c_str(),
           v6 ? "]" : "", port);
    fflush(stdout);

    std::thread([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        fprintf(stderr, "webapi-host: stopping on %s\n", strsignal(received));
        // A signal may come before the server has begun to serve; stop() is lost before that.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server.stop();
    }).detach();

    const bool served = server.listen_after_bind();
    fprintf(stderr, "webapi-host: stopped\n");
    return served ? 0 : 1;
}
