// Cache validators of the page's files (RFC 9110, 8.8 and 13): an entity tag made from the bytes
// sent, so that each encoding of a file has its own, and the time the file was last changed; and
// whether a conditional GET or HEAD finds the client's copy current (304).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http_server {

// A strong entity tag of content: "\"" + 32 hex digits of its SHA-256 + "\"".
std::string EntityTag(std::string_view content);

// The time as an HTTP-date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t time);
// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime); nothing otherwise.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// True when the request's If-None-Match names tag (weakly compared, "*" too), or, without
// If-None-Match, when its If-Modified-Since is exactly modified: a file put back with an older
// time (a downgrade, a restore) is sent again rather than taken as unchanged.
bool NotModified(const Request& request, std::string_view tag, std::time_t modified);

}  // namespace http_server
