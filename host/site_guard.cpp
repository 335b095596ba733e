/*
 * Decides whether a request may be served, by comparing its headers with sets built once in the
 * constructor. Check looks at Host first, then at Origin and Sec-Fetch-Site if they are present,
 * and returns the first refusal or nothing. It changes no member. The two functions at the end set
 * fixed headers on a response.
 */
#include "site_guard.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include <cctype>

namespace http = http_server::http;

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for bytes over 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

SiteGuard::SiteGuard(const std::vector<std::string>& names, unsigned short port, bool tls)
    : SiteGuard(names, std::vector<Listening>{{port, tls}}) {}

SiteGuard::SiteGuard(const std::vector<std::string>& names,
                     const std::vector<Listening>& listeners) {
    for (const Listening& listening : listeners) {
        schemes_.insert(listening.tls ? "https://" : "http://");
        const unsigned short defaultPort = listening.tls ? 443 : 80;
        const std::string suffix = ":" + std::to_string(listening.port);
        for (const std::string& name : names) {
            const bool v6 = name.find(':') != std::string::npos;
            // An IPv6 address stands in brackets in a Host header, to set it apart from the port:
            // "::1" on port 8460 becomes "[::1]:8460".
            const std::string host = Lower(v6 ? "[" + name + "]" : name);
            hosts_.insert(host + suffix);
            // With TLS on port 443 both "name:443" and "name" are accepted; on port 8460 only
            // "name:8460" is.
            if (listening.port == defaultPort) {  // a browser leaves out the default port
                hosts_.insert(host);
            }
        }
    }
}

std::optional<Refusal> SiteGuard::Check(const http_server::Request& request) const {
    const std::string host = Lower(request[http::field::host]);
    if (hosts_.count(host) == 0) {
        return Refusal{http::status::misdirected_request,
                       "this host does not serve \"" + std::string(request[http::field::host]) +
                           "\" (see --allow-host)"};
    }
    const auto origin = request.find(http::field::origin);
    // The origin must match the Host of this same request, not just some name in hosts_: a page
    // from one accepted name can't send requests to another. It reads origin, so it may run only
    // after the check against end().
    const auto ours = [&](const std::string& scheme) {
        return Lower(origin->value()) == scheme + host;
    };
    if (origin != request.end() && std::none_of(schemes_.begin(), schemes_.end(), ours)) {
        return Refusal{http::status::forbidden, "requests from another origin are refused"};
    }
    const auto site = request.find("Sec-Fetch-Site");
    // Refuses "same-site" as well as "cross-site", so a sibling subdomain is also foreign.
    // Browsers send "none" when the user opens the address directly, as from a bookmark.
    if (site != request.end() && !boost::beast::iequals(site->value(), "same-origin") &&
        !boost::beast::iequals(site->value(), "none")) {
        return Refusal{http::status::forbidden, "requests from another site are refused"};
    }
    return std::nullopt;
}

void AddSecurityHeaders(http_server::Response& response) {
    // set replaces a header of the same name, so calling this twice leaves one of each.
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
}

void AddNoStore(http_server::Response& response) {
    response.set(http::field::cache_control, "no-store");
}
