// What the host is made of while it starts and serves: what the steps with rights take (the
// listeners' plans, the user, the root lock, the TLS setup, the launcher and the module
// processes), and what serves with them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/web_api.h"
#include "files/root_lock.h"
#include "http/listener_plan.h"
#include "http/server.h"
#include "http/static_files.h"
#include "modules/channel.h"
#include "modules/launcher.h"
#include "modules/registry.h"
#include "service/privileges.h"
#include "start/options.h"
#include "tls/machine_names.h"
#include "tls/setup.h"

struct HostParts {
    HostParts() = default;
    HostParts(const HostParts&) = delete;
    HostParts& operator=(const HostParts&) = delete;
    // The channels' lanes go before the server's loops that they are on.
    ~HostParts() {
        for (const auto& channel : channels) {
            channel->Detach();
        }
    }

    Options options;
    std::vector<ListenerPlan> plans;
    std::optional<ServiceUser> user;
    std::string platformRoot;
    RootLock lock;
    Launcher launcher;
    std::string token;
    std::vector<std::string> tlsNames;  // of the listeners that speak TLS
    bool allLoopback = true;
    bool wildcard = false;
    std::shared_ptr<MachineNames> machine;  // on a wildcard address: the machine's names
    TlsSetup tls;
    ModuleRegistry registry;
    std::vector<std::unique_ptr<ModuleChannel>> channels;  // one per module
    StaticFiles page;
    std::unique_ptr<WebApi> api;
    std::unique_ptr<http_server::Server> server;
    std::string urls;  // the lines that tell the listeners' URLs, printed once serving
};

// "webapi-host: message" on standard error, and the exit status of a host that can't start.
int Fail(const std::string& message);
