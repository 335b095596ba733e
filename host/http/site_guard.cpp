#include "http/site_guard.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include <cctype>

namespace http = http_server::http;

namespace {

constexpr size_t kPortDigits = 5;
constexpr unsigned long kLastPort = 65535;

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A Host value split into its name and port text ("" when it gives none); false when it is
// no host[:port] at all, as an IPv6 address without brackets or a port past 65535.
bool SplitHost(std::string_view host, std::string& name, std::string& port) {
    size_t end = 0;
    if (!host.empty() && host.front() == '[') {
        end = host.find(']');
        if (end == std::string_view::npos) {
            return false;
        }
        ++end;
    } else {
        end = std::min(host.find(':'), host.size());
    }
    name = std::string(host.substr(0, end));
    const std::string_view rest = host.substr(end);
    if (rest.empty()) {
        port.clear();
        return true;
    }
    if (rest.front() != ':') {
        return false;
    }
    port = std::string(rest.substr(1));
    return port.size() <= kPortDigits &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (port.empty() || std::stoul(port) <= kLastPort);
}

}  // namespace

SiteGuard::SiteGuard(const std::vector<std::string>& names, std::shared_ptr<MachineNames> machine)
    : machine_(std::move(machine)) {
    for (const std::string& name : names) {
        const std::string canonical = CanonicalHostName(name);
        // names_ never holds an empty string, so a Host without a name finds no match in it.
        if (!canonical.empty()) {
            names_.insert(canonical);
        }
    }
}

bool SiteGuard::Known(const std::string& name, const http_server::Peer& peer) const {
    if (names_.count(name) != 0 || name == CanonicalHostName(peer.local.address().to_string())) {
        return true;
    }
    if (!machine_) {
        return false;
    }
    // The set as last read first; only a name it lacks makes it look for address changes.
    return machine_->Last()->count(name) != 0 || machine_->Current()->count(name) != 0;
}

std::optional<Refusal> SiteGuard::Check(const http_server::Request& header,
                                        const http_server::Peer& peer) const {
    const std::string_view given = header[http::field::host];
    std::string name;
    std::string port;
    // Any port, or none: behind a port forward or a reverse proxy, a browser names the port
    // that it reached. The name alone shuts out DNS rebinding.
    const bool ours = SplitHost(given, name, port) && Known(CanonicalHostName(name), peer);
    if (!ours) {
        return Refusal{
            http::status::misdirected_request,
            "this host does not serve \"" + std::string(given) + "\" (see --allow-host)"};
    }
    const std::string scheme = peer.tls ? "https://" : "http://";
    const auto origin = header.find(http::field::origin);
    if (origin != header.end() && Lower(origin->value()) != scheme + Lower(given)) {
        return Refusal{http::status::forbidden, "requests from another origin are refused"};
    }
    const auto site = header.find("Sec-Fetch-Site");
    if (site != header.end() && !boost::beast::iequals(site->value(), "same-origin") &&
        !boost::beast::iequals(site->value(), "none")) {
        return Refusal{http::status::forbidden, "requests from another site are refused"};
    }
    return std::nullopt;
}

void AddSecurityHeaders(http_server::Response& response) {
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    // frame-ancestors doesn't fall back to default-src, so framing has to be forbidden by name.
    response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
}

void AddNoStore(http_server::Response& response) {
    response.set(http::field::cache_control, "no-store");
}
