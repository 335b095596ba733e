// libFuzzer target: the Host, Origin and Sec-Fetch-Site checks. The input is up to three lines:
// Host, Origin and Sec-Fetch-Site; an empty line leaves its header out. The guard must let a
// request on exactly when it names this host and comes from no other site.
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "site_guard.h"

namespace {

namespace http = http_server::http;

constexpr unsigned short kPort = 8443;

void Require(bool holds) {
    if (!holds) {
        abort();
    }
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// What a field may hold at all: Beast refuses to set a value with CR, LF or NUL.
bool Settable(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SiteGuard guard({"nas.local", "192.0.2.7", "::1", "localhost"}, kPort, true);
    static const std::set<std::string> hosts = {"nas.local:8443", "192.0.2.7:8443",
                                                "[::1]:8443", "localhost:8443"};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view lines[3];
    for (std::string_view& line : lines) {
        line = input.substr(0, input.find('\n'));
        input.remove_prefix(std::min(input.size(), line.size() + 1));
    }
    const auto [host, origin, site] = lines;
    if (!Settable(host) || !Settable(origin) || !Settable(site)) {
        return 0;
    }
    http_server::Request request(http::verb::get, "/webapi", 11);
    if (!host.empty()) {
        request.set(http::field::host, host);
    }
    if (!origin.empty()) {
        request.set(http::field::origin, origin);
    }
    if (!site.empty()) {
        request.set("Sec-Fetch-Site", site);
    }
    // Beast trims white space around a value; what the guard sees is what was set.
    const std::string seenHost = Lower(request[http::field::host]);
    const bool named = hosts.count(seenHost) == 1;
    const bool sameOrigin = origin.empty() || Lower(request[http::field::origin]) ==
                                                  "https://" + seenHost;
    const std::string_view seenSite = request["Sec-Fetch-Site"];
    const bool sameSite = site.empty() || boost::beast::iequals(seenSite, "same-origin") ||
                          boost::beast::iequals(seenSite, "none");

    const std::optional<Refusal> refused = guard.Check(request);
    Require(refused.has_value() == !(named && sameOrigin && sameSite));
    if (refused) {
        Require(refused->status == (named ? http::status::forbidden
                                          : http::status::misdirected_request));
    }
    return 0;
}
