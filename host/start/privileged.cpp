#include "start/privileged.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/module_process.h"
#include "api/token_file.h"
#include "files/start_file.h"
#include "http/access_line.h"
#include "http/descriptor_limit.h"
#include "http/listen_address.h"
#include "http/site_guard.h"
#include "root.h"
#include "service/confinement.h"
#include "service/log.h"
#include "service/root_folder.h"
#include "service/socket_activation.h"

namespace {

// Each connection holds a descriptor: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Whether path is folder or below it, both absolute and without "..".
bool Within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// A file that SIGHUP reads again: its folder, so that a file put in its place is read too (as
// the folder it links to, if it does), unless that folder is the root's, below it or above it,
// where the file alone is readable (a file replaced there is not).
void AddReread(const std::string& file, const std::string& root,
               std::vector<std::string>& readable) {
    readable.push_back(file);
    std::error_code failed;
    const std::filesystem::path rootPath = std::filesystem::weakly_canonical(root, failed);
    for (const std::filesystem::path& folder :
         {std::filesystem::absolute(file, failed).parent_path(),
          std::filesystem::weakly_canonical(file, failed).parent_path()}) {
        const std::filesystem::path real = std::filesystem::weakly_canonical(folder, failed);
        if (!failed && !Within(real, rootPath) && !Within(rootPath, real)) {
            readable.push_back(folder.string());
        }
    }
}

// What the network's process may still read while serving: its page, the token file and TLS
// files for SIGHUP, what name lookups read, and its own entry in /proc; and where it may write: the
// folder of its own certificate, which it renews there. Nothing else of the root.
Confinement NetworkConfinement(const HostParts& host) {
    Confinement confinement;
    confinement.readable = {
        "/usr",           "/lib",          "/lib64",           "/etc/ld.so.cache",
        "/etc/hosts",     "/etc/hostname", "/etc/resolv.conf", "/etc/nsswitch.conf",
        "/etc/host.conf", "/etc/gai.conf", "/etc/localtime",   "/dev/null",
        "/dev/urandom",   "/proc/self"};
    const Options& options = host.options;
    if (!options.www.empty()) {
        confinement.readable.push_back(options.www);
    }
    for (const std::string& file :
         {options.tokenFile, options.tls.certificateFile, options.tls.keyFile}) {
        if (!file.empty()) {
            AddReread(file, host.platformRoot, confinement.readable);
        }
    }
    if (host.tls.context && options.tls.certificateFile.empty()) {
        confinement.writable.push_back(host.platformRoot + "/" + kSelfSignedFolder);
    }
    return confinement;
}

}  // namespace

int Fail(const std::string& message) {
    LogError("%s", message.c_str());
    return 1;
}

bool TakePrivilegedSteps(HostParts& host, std::string& error) {
    return PlanListeners(host, error) && PrepareUserAndRoot(host, error) &&
           ForkLauncher(host, error) && ReadToken(host, error) && SetUpTlsFiles(host, error) &&
           StartModuleProcesses(host, error) && OpenListeners(host, error) &&
           DropRights(host, error);
}

bool PlanListeners(HostParts& host, std::string& error) {
    std::vector<ActivatedSocket> activated;
    if (!TakeActivatedSockets(activated, error)) {
        return false;
    }
    if (!(activated.empty() ? PlanListen(host.options.listen, host.plans, error)
                            : PlanActivated(activated, host.plans, error))) {
        return false;
    }
    const TlsOptions& tls = host.options.tls;
    for (ListenerPlan& plan : host.plans) {
        host.allLoopback = host.allLoopback && plan.loopback;
        host.wildcard = host.wildcard || plan.wildcard;
        plan.tls = !tls.insecureHttp && (!tls.certificateFile.empty() || !plan.loopback);
        if (plan.tls) {
            ListenAddress listen;
            host.tlsNames.push_back(ParseListen(plan.name, listen) ? listen.name : plan.name);
        }
    }
    return true;
}

bool PrepareUserAndRoot(HostParts& host, std::string& error) {
    if (!host.options.user.empty()) {
        host.user.emplace();
        if (!LookUpUser(host.options.user, *host.user, error)) {
            return false;
        }
        SetServiceOwner(host.user->uid);
    }
    if (!host.options.root.empty()) {
        setenv("VEXA_ROOT", std::filesystem::absolute(host.options.root).c_str(), 1);
    }
    host.platformRoot = vexa_platform::RootFolder();
    if (!PrepareRoot(host.platformRoot, host.user, error)) {
        return false;
    }
    // The modules' and the platform's log lines: to syslog, and on standard error off the
    // journal; their processes inherit it.
    OpenModuleLog();
    // The files that the host makes in the root belong to the user it serves as.
    const std::function<bool()> lockRoot = [&] {
        if (host.lock.Take(host.platformRoot, error)) {
            return true;
        }
        if (host.user && errno == EACCES) {
            error += " (with --user, the root must be usable by " + host.user->name + ")";
        }
        return false;
    };
    return host.user ? AsUser(*host.user, lockRoot, error) : lockRoot();
}

// Before the token and the TLS key are read, so that neither the launcher nor any module
// process ever holds them; it holds the root lock instead of the network's process.
bool ForkLauncher(HostParts& host, std::string& error) {
    const std::vector<std::string> modules = host.options.modules;
    const bool serial = host.options.serial;
    const bool pinned = !host.options.noPinning;
    const Launcher::Serve serve = [modules, serial, pinned](int fd, size_t module) {
        ServeModule(fd, ModuleProcessOptions{module < modules.size() ? modules[module] : "", serial,
                                             pinned});
    };
    // A module that can't be loaded here is said by its process, which tries again.
    const Launcher::Preload preload = [modules] {
        for (const std::string& module : modules) {
            dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    };
    if (!host.launcher.Fork(serve, preload, host.user, {host.lock.Descriptor()}, error)) {
        return false;
    }
    host.lock.Close();
    return true;
}

bool ReadToken(HostParts& host, std::string& error) {
    if (!host.options.tokenFile.empty() &&
        !ReadTokenFile(host.options.tokenFile, host.token, error)) {
        return false;
    }
    for (const ListenerPlan& plan : host.plans) {
        if (host.token.empty() && !plan.loopback) {
            error = "listening on " + plan.name + " needs --token-file: it resolves to " +
                    plan.outside + ", which is not loopback";
            return false;
        }
    }
    return true;
}

// An own key is read as root, who may be the only one allowed to; the own certificate is made
// as the user, whose files the root's are.
bool SetUpTlsFiles(HostParts& host, std::string& error) {
    if (host.wildcard) {
        host.machine = std::make_shared<MachineNames>(host.options.allowHosts);
    }
    const std::function<bool()> setUpTls = [&] {
        return SetUpTls(host.options.tls, host.tlsNames, host.allLoopback, host.platformRoot,
                        host.tls, error, host.machine);
    };
    const bool ownCertificate = !host.options.tls.certificateFile.empty();
    if (!(host.user && !ownCertificate ? AsUser(*host.user, setUpTls, error) : setUpTls())) {
        return false;
    }
    for (const std::string& note : host.tls.notes) {
        LogInfo("%s", note.c_str());
    }
    return true;
}

bool StartModuleProcesses(HostParts& host, std::string& error) {
    const auto hangLimit =
        std::chrono::milliseconds(static_cast<long long>(host.options.hangLimit * 1000 + 0.5));
    for (size_t module = 0; module < host.options.modules.size(); ++module) {
        const std::string& path = host.options.modules[module];
        host.channels.push_back(std::make_unique<ModuleChannel>(
            module, path, host.launcher, hangLimit, http_server::DefaultThreads()));
        std::vector<ModuleRow> rows;
        if (!host.channels.back()->Open(rows, error) || !host.registry.Add(path, rows, error)) {
            return false;
        }
    }
    return true;
}

bool OpenListeners(HostParts& host, std::string& error) {
    if (!host.options.www.empty() && !host.page.Open(host.options.www, error)) {
        LogWarning("%s; the page is not served", error.c_str());
        error.clear();
    }
    RaiseDescriptorLimit();
    if (!FitConnectionsToDescriptors(host.options.limits, host.plans, http_server::DefaultThreads(),
                                     error)) {
        return false;
    }
    std::vector<ModuleChannel*> channels;
    for (const auto& channel : host.channels) {
        channels.push_back(channel.get());
    }
    host.api = std::make_unique<WebApi>(host.registry, channels, host.page, host.token);
    host.server = std::make_unique<http_server::Server>(
        *host.api, host.options.limits, http_server::DefaultThreads(), !host.options.noPinning);
    for (const auto& channel : host.channels) {
        channel->Attach(host.server->Contexts());
    }
    boost::asio::ssl::context* context = host.tls.context ? &*host.tls.context : nullptr;
    std::vector<std::string> names = host.options.allowHosts;
    names.push_back("localhost");
    for (const ListenerPlan& plan : host.plans) {
        const size_t first = host.server->Listeners().size();
        boost::asio::ssl::context* planTls = plan.tls ? context : nullptr;
        if (!(plan.fd >= 0 ? host.server->Adopt(plan.fd, planTls, plan.name, error)
                           : host.server->Listen(plan.endpoints, planTls, plan.name, error))) {
            return false;
        }
        ListenAddress listen;
        if (plan.fd < 0 && ParseListen(plan.name, listen)) {
            names.push_back(listen.name);
        }
        host.urls += "webapi-host: listening on " +
                     Url(plan, planTls != nullptr, host.server->Listeners()[first].local.port()) +
                     "\n";
    }
    // Requests must name this host: a listen name, an address listened on, localhost, and on
    // a wildcard address the machine's names.
    for (const ListenerPlan& plan : host.plans) {
        if (plan.fd >= 0) {
            LogInfo("listening on %s (socket \"%s\", handed over)", plan.name.c_str(),
                    plan.handedOver.c_str());
        }
    }
    for (const http_server::Server::Listening& listener : host.server->Listeners()) {
        names.push_back(listener.local.address().to_string());
        LogInfo("listening on %s", DescribeEndpoint(listener.local).c_str());
    }
    host.api->AllowHosts(SiteGuard(names, host.machine));
    return true;
}

bool DropRights(HostParts& host, std::string& error) {
    if (host.user) {
        DropCapabilityBound();
        if (!BecomeUser(*host.user, error)) {
            return false;
        }
        LogInfo("serving as user %s (uid %u)", host.user->name.c_str(),
                static_cast<unsigned>(host.user->uid));
    } else if (geteuid() == 0) {
        LogWarning(
            "warning: running as root, so the modules and their service scripts run as root "
            "too; --user NAME runs them as NAME");
    }
    std::string unconfined;
    if (!Confine(NetworkConfinement(host), unconfined)) {
        LogWarning(
            "warning: the process that serves the network is not confined (%s): it may write "
            "the appliance's files",
            unconfined.c_str());
    }
    return true;
}
