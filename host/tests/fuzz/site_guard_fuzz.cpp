// libFuzzer target: the Host, Origin and Sec-Fetch-Site checks. The input is up to three lines:
// Host, Origin and Sec-Fetch-Site; an empty line leaves its header out. Whatever they hold, a
// request that the guard lets on names this host, with a port or none, from its own origin (the
// connection's scheme and that Host); and the names that it serves, in any letter case and with
// any port or none, are let on.
#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/site_guard.h"

namespace {

namespace http = http_server::http;
namespace ip = boost::asio::ip;

// The connection: HTTPS on a port that is not the default; a Host may give any port.
constexpr char kArrivedOn[] = "192.0.2.7";
constexpr unsigned short kPort = 8443;
constexpr unsigned long kLastPort = 65535;
const std::vector<std::string> kServed = {"nas.local", "localhost", "::1"};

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

// Beast refuses to set a value with CR, LF or NUL.
bool Settable(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// True when name, a Host's name part, is one of ours: a served name (any case, one final dot
// allowed) or one of our addresses, in whatever spelling inet_pton takes, with any zone.
bool OneOfOurs(std::string name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        // A zone names an interface of the client's; the address is what counts.
        const std::string literal = name.substr(1, name.size() - 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, literal.substr(0, literal.find('%')).c_str(), &v6) != 1) {
            return false;
        }
        const ip::address_v6 address(*reinterpret_cast<ip::address_v6::bytes_type*>(&v6));
        return address.is_loopback() ||
               (address.is_v4_mapped() &&
                ip::make_address_v4(ip::v4_mapped, address).to_string() == kArrivedOn);
    }
    name = Lower(name);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name == kArrivedOn || name == "nas.local" || name == "localhost";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SiteGuard guard(kServed);
    http_server::Peer peer;
    peer.local = {ip::make_address(kArrivedOn), kPort};
    peer.tls = true;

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
    if (!guard.Check(request, peer)) {
        // A name of ours, then nothing, or a colon and a port in digits (none: any port).
        const std::string seen(request[http::field::host]);
        const size_t nameEnd = !seen.empty() && seen.front() == '['
                                   ? std::min(seen.find(']'), seen.size() - 1) + 1
                                   : std::min(seen.find(':'), seen.size());
        Require(OneOfOurs(seen.substr(0, nameEnd)));
        if (nameEnd < seen.size()) {
            Require(seen[nameEnd] == ':');
            const std::string port = seen.substr(nameEnd + 1);
            Require(port.size() <= 5);
            Require(
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));
            Require(port.empty() || std::stoul(port) <= kLastPort);
        }
        Require(origin.empty() || Lower(request[http::field::origin]) == "https://" + Lower(seen));
        Require(site.empty() || boost::beast::iequals(request["Sec-Fetch-Site"], "same-origin") ||
                boost::beast::iequals(request["Sec-Fetch-Site"], "none"));
    }

    // A served name in the letter case that the input's bytes choose is let on.
    std::string name = std::string(kArrivedOn);
    if (size > 0) {
        name = data[0] % 4 == 0 ? kArrivedOn : kServed[data[0] % 3];
        if (name == "::1") {
            name = "[::1]";
        }
        for (size_t i = 0; i < name.size() && i + 1 < size; ++i) {
            if ((data[i + 1] & 1) != 0) {
                name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
            }
        }
    }
    const std::string ports[] = {":" + std::to_string(kPort), "", ":", ":1", ":65535"};
    http_server::Request plain(http::verb::get, "/webapi", 11);
    plain.set(http::field::host, name + ports[size % std::size(ports)]);
    Require(!guard.Check(plain, peer));
    return 0;
}
