// The --listen option: a name or address and a port, resolved to the addresses to listen on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

struct ListenAddress {
    std::string name;  // as given, without the brackets of an IPv6 address
    unsigned short port = 0;
};

// NAME:PORT or [IPV6]:PORT; false when it is neither.
bool ParseListen(const std::string& text, ListenAddress& listen);

// Every address that the name resolves to, each once. False with error when it resolves to none.
bool Resolve(const ListenAddress& listen, std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
             std::string& error);

// 127.0.0.0/8 and ::1 (also as an IPv4-mapped IPv6 address).
bool IsLoopback(const boost::asio::ip::address& address);
