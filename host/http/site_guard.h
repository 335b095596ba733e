// Protection from other web sites that the admin's browser visits: a request must name this host
// (no DNS rebinding), and one that a browser sends on behalf of another origin is refused.
// Clients that send no Origin and no Sec-Fetch-Site, as curl, pass.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/server.h"
#include "tls/machine_names.h"

struct Refusal {
    http_server::http::status status;
    std::string message;
};

class SiteGuard {
public:
    // names: the names and addresses that the Host header may give (the listen names, each
    // address listened on, localhost, and those allowed by the operator); machine: the names
    // of the machine, for a wildcard listener, or none. The address that a connection arrived
    // on is always allowed too.
    explicit SiteGuard(const std::vector<std::string>& names,
                       std::shared_ptr<MachineNames> machine = nullptr);

    // 421 for a Host that isn't one of ours (with any port, or none); 403 for another site's
    // request. The page's own origin is the connection's scheme and the Host as given.
    std::optional<Refusal> Check(const http_server::Request& header,
                                 const http_server::Peer& peer) const;

private:
    bool Known(const std::string& name, const http_server::Peer& peer) const;

    std::set<std::string> names_;  // as CanonicalHostName gives them
    std::shared_ptr<MachineNames> machine_;
};

// The headers that every answer carries, and those of answers never to be kept.
void AddSecurityHeaders(http_server::Response& response);
void AddNoStore(http_server::Response& response);
