// What webapi-host answers: /webapi (GET and POST) dispatched to the modules, each module's calls
// on its own workers ("get" calls side by side, any other method alone), and the settings page
// for everything else. Every request is checked against
// other sites first, and each gets one access line on standard error.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"
#include "module_registry.h"
#include "module_worker.h"
#include "site_guard.h"
#include "static_files.h"

class WebApi : public http_server::RequestHandler {
public:
    // token: when not empty, every /webapi request needs "Authorization: Bearer <token>".
    // serial: every call of a module runs alone, "get" too.
    WebApi(const ModuleRegistry& registry, const StaticFiles& page, std::string token, bool serial);
    ~WebApi() override;

    // The Host names that requests may give, and whether they come over HTTPS; before serving
    // begins.
    void AllowHosts(const std::vector<std::string>& names, unsigned short port, bool tls);
    // The same for several listeners.
    void AllowHosts(const std::vector<std::string>& names,
                    const std::vector<SiteGuard::Listening>& listeners);
    // Replaces the token that API requests must bear, from any thread while serving.
    void SetToken(std::string token);
    // Ends the module workers: the calls that run finish, those that wait are dropped.
    void Stop();

    void Handle(http_server::Request&& request, Done done) override;
    http_server::Response Refuse(http_server::http::status status, const std::string& why) override;

private:
    struct Exchange;
    void ServeApi(const http_server::Request& request, std::shared_ptr<Exchange> exchange);
    void ServePage(const http_server::Request& request, Exchange& exchange);

    const ModuleRegistry& registry_;
    const StaticFiles& page_;
    std::string Token() const;

    mutable std::mutex tokenLock_;
    std::string token_;  // under tokenLock_
    const bool serial_;
    std::optional<SiteGuard> guard_;
    std::vector<std::unique_ptr<ModuleWorker>> workers_;  // one per module
};
