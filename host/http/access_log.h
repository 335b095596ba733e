// The host's log lines on standard error: one line per request, with nothing of the client's text
// that could forge a line or hide one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>

// Printable ASCII as it is; every other byte as \xNN. At most limit bytes of text are shown.
std::string Printable(std::string_view text, size_t limit = 200);
// The same, appended to out.
void AppendPrintable(std::string& out, std::string_view text, size_t limit = 200);

// Writes "webapi-host: <line>\n" to standard error in one call, so that lines of threads that
// log at once don't interleave.
void LogLine(std::string_view line);

// A refused request or connection, at most 10 lines a second per client address, with a count of
// the lines left out.
void LogRefused(const boost::asio::ip::address& client, std::string_view line);
