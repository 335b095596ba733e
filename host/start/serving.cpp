#include "start/serving.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/token_file.h"
#include "http/access_log.h"
#include "service/log.h"

namespace {

// The exit status of a host ended at once by a second stop signal.
constexpr int kForcedExit = 1;
// How long a stop waits for the launcher, which frees the root lock as it ends.
constexpr std::chrono::milliseconds kLauncherEnds{500};

// SIGHUP: the token file again. A token that can't be read leaves the one in use.
void ReloadToken(WebApi& api, const std::string& tokenFile) {
    if (tokenFile.empty()) {
        return;
    }
    std::string token;
    std::string error;
    if (!ReadTokenFile(tokenFile, token, error)) {
        LogWarning("%s; the token in use stays", error.c_str());
        return;
    }
    api.SetToken(std::move(token));
    LogInfo("read the token file %s again", tokenFile.c_str());
}

// SIGHUP: the TLS certificate and key again. A pair that can't be read leaves the one in use.
void ReloadTlsFiles(TlsSetup& setup) {
    std::string note;
    std::string error;
    if (!RereadTlsCertificate(setup, note, error)) {
        LogWarning("%s; the certificate in use stays", error.c_str());
    } else if (!note.empty()) {
        LogInfo("%s", note.c_str());
    }
}

void Announce(const HostParts& host) {
    for (const std::string& served : host.registry.Describe()) {
        LogInfo("serving %s", served.c_str());
    }
    for (const auto& channel : host.channels) {
        LogInfo("module %s runs in process %d",
                host.registry.Path(&channel - &host.channels.front()).c_str(),
                static_cast<int>(channel->Pid()));
    }
    LogInfo("platform root %s", host.platformRoot.c_str());
    // All at once: a reader of the first line finds the others with it.
    fputs(host.urls.c_str(), stdout);
    fflush(stdout);
}

void TakeSignals(HostParts& host, ServiceManager& manager, Signals& signals,
                 std::chrono::milliseconds grace) {
    http_server::Server* serving = host.server.get();
    signals.Start({
        [serving, grace, &manager](int received) {
            manager.Stopping();
            LogInfo(
                "stopping on %s: calls in flight have %lld ms to answer (another signal "
                "stops at once)",
                strsignal(received), static_cast<long long>(grace.count()));
            serving->Shutdown(grace);
        },
        [](int received) {
            FlushLogsForExit();  // the access lines that the I/O threads hold are not lost
            LogWarning("stopping at once on a second %s", strsignal(received));
            _exit(kForcedExit);
        },
        [&api = *host.api, &tls = host.tls, tokenFile = host.options.tokenFile] {
            LogInfo("reloading on %s", strsignal(SIGHUP));
            ReloadToken(api, tokenFile);
            ReloadTlsFiles(tls);
        },
    });
}

}  // namespace

int Serve(HostParts& host, ServiceManager& manager, Signals& signals) {
    Announce(host);
    const auto grace =
        std::chrono::milliseconds(static_cast<long long>(host.options.shutdownGrace * 1000 + 0.5));
    for (const auto& channel : host.channels) {
        channel->Start();
    }
    TakeSignals(host, manager, signals, grace);
    http_server::Server* server = host.server.get();
    manager.Ready("listening on " + std::to_string(server->Listeners().size()) + " socket(s)",
                  [server] { return server->Responsive(); });
    server->Run();
    const bool drained = server->Drained();
    for (const auto& channel : host.channels) {
        channel->Detach();  // the lanes go before the loops they are on
    }
    host.server.reset();  // every connection ends here; one that waited for an answer as aborted
    // The module processes end with their sockets, whatever their calls do; the launcher, with
    // its own, ends those it started.
    for (const auto& channel : host.channels) {
        channel->Stop();
    }
    host.launcher.End(kLauncherEnds);
    if (!drained) {
        // Answers still due are dropped with what holds them: the process ends here, as it
        // would have a moment later.
        LogWarning("stopped; calls still running after %lld ms were given up",
                   static_cast<long long>(grace.count()));
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    LogInfo("stopped");
    return 0;
}
