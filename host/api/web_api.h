// What webapi-host answers: /webapi (GET and POST) dispatched to the modules, each module's calls
// sent to its own process ("get" calls side by side there, any other method alone), whose answers
// come back without holding up any I/O thread, and the settings page for everything else. Every
// request is checked against other sites, its method, type and token from its header alone
// (Admit), before its body is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/access_token.h"
#include "api/token_brake.h"
#include "http/server.h"
#include "http/site_guard.h"
#include "http/static_files.h"
#include "modules/channel.h"
#include "modules/registry.h"

class WebApi : public http_server::RequestHandler {
public:
    // token: when not empty, every /webapi request needs "Authorization: Bearer <token>". A
    // client address that gives wrong ones too often must wait (TokenBrake), and is answered
    // 429 meanwhile. channels: one per module of the registry, in its order.
    WebApi(const ModuleRegistry& registry, std::vector<ModuleChannel*> channels,
           const StaticFiles& page, std::string token);
    ~WebApi() override;

    // The guard of the Host names that requests may give, and of their origin; before serving
    // begins.
    void AllowHosts(SiteGuard guard);
    // Replaces the token (empty: none is needed), from any thread while serving: requests
    // checked after it returns need the new one.
    void SetToken(std::string token);

    std::optional<http_server::Answer> Admit(const http_server::Request& header,
                                             const http_server::Peer& peer) override;
    void Handle(http_server::Request&& request, const http_server::Peer& peer, Done done) override;
    http_server::Response Refuse(http_server::http::status status, const std::string& why) override;

private:
    struct Exchange;
    // The refusal of a request from its header, if any: its Host and origin, method, token and
    // type, in that order.
    void Check(const http_server::Request& header, const http_server::Peer& peer,
               Exchange& exchange);
    // True when the header bears the token; otherwise the refusal (401, or 429 while the client
    // must wait) is given to exchange.
    bool CheckToken(const http_server::Request& header, const boost::asio::ip::address& client,
                    Exchange& exchange);
    void ServeApi(const http_server::Request& request, std::shared_ptr<Exchange> exchange);
    void ServePage(const http_server::Request& request, Exchange& exchange);

    const ModuleRegistry& registry_;
    const StaticFiles& page_;
    AccessToken token_;
    TokenBrake brake_;
    std::optional<SiteGuard> guard_;
    const std::vector<ModuleChannel*> channels_;  // one per module
};
