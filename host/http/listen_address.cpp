/*
 * Turns a listen option into a host and port, and those into endpoints. ParseListen() only splits
 * and checks the text; Resolve() does the lookup, blocking until it is done, and adds to the
 * endpoints passed in. IsLoopback() judges a single address, whatever its source.
 */
#include "http/listen_address.h"

#include <algorithm>

bool ParseListen(const std::string& text, ListenAddress& listen) {
    // The last colon splits, since an IPv6 address has colons of its own: "[::1]:8443" gives
    // "[::1]" and "8443", and the brackets come off below.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    listen.name = text.substr(0, colon);
    if (listen.name.size() > 2 && listen.name.front() == '[' && listen.name.back() == ']') {
        listen.name = listen.name.substr(1, listen.name.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    // Five digits at most, so that stoul can't overflow and throw; a sign or a space, which stoul
    // would take, is refused here.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long number = std::stoul(port);
    // The cast wraps above 65535 (70000 is stored as 4464), so listen.port holds only when the
    // function returns true.
    listen.port = static_cast<unsigned short>(number);
    return number <= 65535;
}

bool Resolve(const ListenAddress& listen, std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
             std::string& error) {
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code failed;
    const auto results = resolver.resolve(listen.name, std::to_string(listen.port),
                                          tcp::resolver::numeric_service, failed);
    if (failed) {
        error = "cannot resolve " + listen.name + ": " + failed.message();
        return false;
    }
    for (const auto& result : results) {
        if (std::find(endpoints.begin(), endpoints.end(), result.endpoint()) == endpoints.end()) {
            endpoints.push_back(result.endpoint());
        }
    }
    if (endpoints.empty()) {
        error = listen.name + " resolves to no address";
        return false;
    }
    return true;
}

bool IsLoopback(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().is_loopback();
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    return v6.is_loopback() ||
           (v6.is_v4_mapped() &&
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
}
