// The access line of one request: when it came, from whom and on which listener, what it asked
// for, and what it got. Client text is escaped and secrets in the target are left out.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct AccessRecord {
    std::chrono::system_clock::time_point start;  // when the request began to come
    boost::asio::ip::tcp::endpoint client;
    std::string listener;
    std::string method;              // as sent; empty when it could not be read
    std::string target;              // as sent; empty when it could not be read
    std::optional<unsigned> status;  // the status sent; none when the answer wasn't sent
    size_t bytes = 0;                // bytes of the answer sent
    std::chrono::steady_clock::duration took{};
    std::string note;  // the handler's, or why the server refused
};

// "2026-12-23T23:40:01.123Z 127.0.0.1:51234 127.0.0.1:8460 GET /webapi?... 200 312 1.2ms note"
// (or "aborted" for the status).
std::string AccessLine(const AccessRecord& record);
// The same, appended to line: no allocation where line has the room.
void AppendAccessLine(std::string& line, const AccessRecord& record);

// The target with the values of secret query parameters (passwords, tokens, keys) replaced by
// "***", so that the log never holds them.
std::string RedactTarget(std::string_view target);

// RFC 3339 in UTC with milliseconds: "2026-12-23T23:40:01.123Z".
std::string Rfc3339(std::chrono::system_clock::time_point when);

// "127.0.0.1:8460", "[::1]:8460".
std::string DescribeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
