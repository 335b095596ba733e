// Protection from other web sites that the admin's browser visits: a request must name this host
// (no DNS rebinding), and one that a browser sends on behalf of another origin is refused.
// Clients that send no Origin and no Sec-Fetch-Site, as curl, pass.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "http_server.h"

struct Refusal {
    http_server::http::status status;
    std::string message;
};

class SiteGuard {
public:
    // names: the names and addresses that the Host header may give (the listen name, each
    // address listened on, localhost, and those allowed by the operator); port: the port
    // listened on, which the Host header must give too; tls: the host speaks HTTPS, so the
    // page's own origin is https://.
    SiteGuard(const std::vector<std::string>& names, unsigned short port, bool tls);
    // The same for several listeners, each a port and whether it speaks HTTPS: a Host may
    // name any of their ports, and an Origin either scheme in use.
    struct Listening {
        unsigned short port;
        bool tls;
    };
    SiteGuard(const std::vector<std::string>& names, const std::vector<Listening>& listeners);

    // 421 for a Host that isn't one of ours, 403 for another site's request.
    std::optional<Refusal> Check(const http_server::Request& request) const;

private:
    std::set<std::string> hosts_;    // lower case, with the port
    std::set<std::string> schemes_;  // of the page's own origins, "http://" or "https://"
};

// The headers that every answer carries, and those of answers never to be kept.
void AddSecurityHeaders(http_server::Response& response);
void AddNoStore(http_server::Response& response);
