// webapi-host: loads web API modules and serves them over HTTP, with a settings page.
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/token_file.h"
#include "api/web_api.h"
#include "files/root_lock.h"
#include "files/start_file.h"
#include "http/access_line.h"
#include "http/access_log.h"
#include "http/descriptor_limit.h"
#include "http/listen_address.h"
#include "http/listener_plan.h"
#include "http/server.h"
#include "http/site_guard.h"
#include "http/static_files.h"
#include "modules/call_memory.h"
#include "modules/registry.h"
#include "paths.h"
#include "root.h"
#include "service/log.h"
#include "service/privileges.h"
#include "service/root_folder.h"
#include "service/service_manager.h"
#include "service/signals.h"
#include "service/socket_activation.h"
#include "tls/machine_names.h"
#include "tls/setup.h"

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8460";
constexpr size_t kDefaultMaxConnections = 512;
constexpr double kDefaultShutdownGrace = 10;  // seconds
constexpr double kMaxShutdownGrace = 86400;   // a day
// The exit status of a host ended at once by a second stop signal.
constexpr int kForcedExit = 1;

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

// Each connection holds a descriptor: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// SIGHUP: the token file again. A token that can't be read leaves the one in use.
void ReloadToken(WebApi& api, const std::string& tokenFile) {
    if (tokenFile.empty()) {
        return;
    }
    std::string token;
    std::string error;
    if (!ReadTokenFile(tokenFile, token, error)) {
        fprintf(stderr, "webapi-host: %s; the token in use stays\n", error.c_str());
        return;
    }
    api.SetToken(std::move(token));
    fprintf(stderr, "webapi-host: read the token file %s again\n", tokenFile.c_str());
}

// SIGHUP: the TLS certificate and key again. A pair that can't be read leaves the one in use.
void ReloadTlsFiles(TlsSetup& setup) {
    std::string note;
    std::string error;
    if (!RereadTlsCertificate(setup, note, error)) {
        fprintf(stderr, "webapi-host: %s; the certificate in use stays\n", error.c_str());
    } else if (!note.empty()) {
        fprintf(stderr, "webapi-host: %s\n", note.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    BoundAllocatorArenas();
    CLI::App app{"Serves web API modules over HTTP or HTTPS, with a settings page."};
    app.set_version_flag("--version", "webapi-host " WEBAPI_HOST_VERSION);
    std::vector<std::string> modules;
    std::vector<std::string> listenTexts;
    std::string tokenFile;
    // Defaults: the installed module and page beside this program, else those of the build.
    const std::string defaultModule =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_MODULE), WEBAPI_HOST_BUILD_MODULE});
    std::string www =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_WWW), WEBAPI_HOST_BUILD_WWW});
    std::string root;
    std::string userName;
    double shutdownGrace = kDefaultShutdownGrace;
    std::vector<std::string> allowHosts;
    http_server::Limits limits;
    limits.maxConnections = kDefaultMaxConnections;
    app.add_option("--module", modules, "Web API module to serve (repeatable)")
        ->default_str(defaultModule);
    app.add_option("--listen", listenTexts,
                   "Name or address and port to listen on, HOST:PORT (port 0: any; repeatable: "
                   "each listener speaks HTTP on loopback, HTTPS elsewhere)")
        ->default_str(kDefaultListen);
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
    app.add_option("--shutdown-grace", shutdownGrace,
                   "Seconds that calls in flight have to finish and answer on SIGTERM or SIGINT")
        ->capture_default_str()
        ->check(CLI::Range(0.0, kMaxShutdownGrace));
    app.add_option("--user", userName,
                   "Started as root: become this user once the listeners and files are open");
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
    if (listenTexts.empty()) {
        listenTexts.push_back(kDefaultListen);
    }
    // The service manager hears of the start and the stop. Made before the signals, so that it
    // is destroyed after them.
    ServiceManager manager;
    // Before any thread starts, so that every thread has the signals blocked.
    Signals signals;

    std::string error;
    std::vector<ActivatedSocket> activated;
    if (!TakeActivatedSockets(activated, error)) {
        return Fail(error);
    }
    std::vector<ListenerPlan> plans;
    if (!(activated.empty() ? PlanListen(listenTexts, plans, error)
                            : PlanActivated(activated, plans, error))) {
        return Fail(error);
    }
    std::optional<ServiceUser> user;
    if (!userName.empty()) {
        user.emplace();
        if (!LookUpUser(userName, *user, error)) {
            return Fail(error);
        }
        SetServiceOwner(user->uid);
    }
    std::string token;
    if (!tokenFile.empty() && !ReadTokenFile(tokenFile, token, error)) {
        return Fail(error);
    }
    bool allLoopback = true;
    bool wildcard = false;
    std::vector<std::string> tlsNames;
    const bool ownCertificate = !tlsOptions.certificateFile.empty();
    for (ListenerPlan& plan : plans) {
        if (token.empty() && !plan.loopback) {
            return Fail("listening on " + plan.name + " needs --token-file: it resolves to " +
                        plan.outside + ", which is not loopback");
        }
        allLoopback = allLoopback && plan.loopback;
        wildcard = wildcard || plan.wildcard;
        plan.tls = !tlsOptions.insecureHttp && (ownCertificate || !plan.loopback);
        if (plan.tls) {
            ListenAddress listen;
            tlsNames.push_back(ParseListen(plan.name, listen) ? listen.name : plan.name);
        }
    }
    if (!root.empty()) {
        setenv("VEXA_ROOT", std::filesystem::absolute(root).c_str(), 1);
    }
    const std::string platformRoot = vexa_platform::RootFolder();
    if (!PrepareRoot(platformRoot, user, error)) {
        return Fail(error);
    }

    // The modules' and the platform's log lines: to syslog, and on standard error off the journal.
    OpenModuleLog();

    // The files that the host makes in the root belong to the user it serves as; an own key
    // is read as root, who may be the only one allowed to.
    RootLock lock;
    TlsSetup tls;  // before the server, which uses its context
    const std::function<bool()> lockRoot = [&] {
        if (lock.Take(platformRoot, error)) {
            return true;
        }
        if (user && errno == EACCES) {
            error += " (with --user, the root must be usable by " + user->name + ")";
        }
        return false;
    };
    // On a wildcard address, clients name the machine as they know it: its names, its addresses.
    const std::shared_ptr<MachineNames> machine =
        wildcard ? std::make_shared<MachineNames>(allowHosts) : nullptr;
    const std::function<bool()> setUpTls = [&] {
        return SetUpTls(tlsOptions, tlsNames, allLoopback, platformRoot, tls, error, machine);
    };
    if (!(user ? AsUser(*user, lockRoot, error) : lockRoot()) ||
        !(user && !ownCertificate ? AsUser(*user, setUpTls, error) : setUpTls())) {
        return Fail(error);
    }
    for (const std::string& note : tls.notes) {
        fprintf(stderr, "webapi-host: %s\n", note.c_str());
    }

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
    RaiseDescriptorLimit();
    if (!FitConnectionsToDescriptors(limits, plans, http_server::DefaultThreads(), error)) {
        return Fail(error);
    }

    WebApi api(registry, page, token, serial);
    auto server = std::make_unique<http_server::Server>(api, limits, http_server::DefaultThreads());
    boost::asio::ssl::context* context = tls.context ? &*tls.context : nullptr;
    std::vector<std::string> names = allowHosts;
    names.push_back("localhost");
    std::string urls;
    for (const ListenerPlan& plan : plans) {
        const size_t first = server->Listeners().size();
        boost::asio::ssl::context* planTls = plan.tls ? context : nullptr;
        if (!(plan.fd >= 0 ? server->Adopt(plan.fd, planTls, plan.name, error)
                           : server->Listen(plan.endpoints, planTls, plan.name, error))) {
            return Fail(error);
        }
        ListenAddress listen;
        if (plan.fd < 0 && ParseListen(plan.name, listen)) {
            names.push_back(listen.name);
        }
        urls += "webapi-host: listening on " +
                Url(plan, planTls != nullptr, server->Listeners()[first].local.port()) + "\n";
    }
    // Requests must name this host: a listen name, an address listened on, localhost, and on
    // a wildcard address the machine's names.
    for (const ListenerPlan& plan : plans) {
        if (plan.fd >= 0) {
            fprintf(stderr, "webapi-host: listening on %s (socket \"%s\", handed over)\n",
                    plan.name.c_str(), plan.handedOver.c_str());
        }
    }
    for (const http_server::Server::Listening& listener : server->Listeners()) {
        names.push_back(listener.local.address().to_string());
        fprintf(stderr, "webapi-host: listening on %s\n", DescribeEndpoint(listener.local).c_str());
    }
    api.AllowHosts(SiteGuard(names, machine));

    if (user) {
        if (!BecomeUser(*user, error)) {
            return Fail(error);
        }
        fprintf(stderr, "webapi-host: serving as user %s (uid %u)\n", user->name.c_str(),
                static_cast<unsigned>(user->uid));
    } else if (geteuid() == 0) {
        fprintf(stderr,
                "webapi-host: warning: running as root, so the service scripts run as root "
                "too; --user NAME serves as NAME\n");
    }
    for (const std::string& served : registry.Describe()) {
        fprintf(stderr, "webapi-host: serving %s\n", served.c_str());
    }
    fprintf(stderr, "webapi-host: platform root %s\n", platformRoot.c_str());
    // All at once: a reader of the first line finds the others with it.
    fputs(urls.c_str(), stdout);
    fflush(stdout);

    const auto grace =
        std::chrono::milliseconds(static_cast<long long>(shutdownGrace * 1000 + 0.5));
    http_server::Server* serving = server.get();
    signals.Start({
        [serving, grace, &manager](int received) {
            manager.Stopping();
            fprintf(stderr,
                    "webapi-host: stopping on %s: calls in flight have %lld ms to answer "
                    "(another signal stops at once)\n",
                    strsignal(received), static_cast<long long>(grace.count()));
            serving->Shutdown(grace);
        },
        [](int received) {
            FlushLogsForExit();  // the access lines that the I/O threads hold are not lost
            fprintf(stderr, "webapi-host: stopping at once on a second %s\n", strsignal(received));
            fflush(stderr);
            _exit(kForcedExit);
        },
        [&api, &tls, tokenFile] {
            fprintf(stderr, "webapi-host: reloading on %s\n", strsignal(SIGHUP));
            ReloadToken(api, tokenFile);
            ReloadTlsFiles(tls);
        },
    });
    manager.Ready("listening on " + std::to_string(server->Listeners().size()) + " socket(s)");
    server->Run();
    const bool drained = server->Drained();
    server.reset();  // every connection ends here; one that waited for an answer as aborted
    if (!drained) {
        // A call still runs in a module; its thread can't be joined, nor the module unloaded
        // under it.
        fprintf(stderr, "webapi-host: stopped; calls still running after %lld ms were given up\n",
                static_cast<long long>(grace.count()));
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    api.Stop();
    fprintf(stderr, "webapi-host: stopped\n");
    return 0;
}
