// Which content coding a client takes for the page's text, from its Accept-Encoding fields
// (RFC 9110, 12.5.3). The page's files are either sent as they are or as gzip made at build time.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace http_server {

// True when the fields' value (all Accept-Encoding lines of a request, joined by commas) names
// gzip (or x-gzip), or "*" without naming it, with a weight above 0 and not below the weight
// given to identity. A weight that is not one (q=2, q=0.5x) takes nothing; no field takes
// nothing, so identity is sent.
bool PrefersGzip(std::string_view acceptEncoding);

// Every value of the request's field of that name, joined by ", " as one list.
std::string JoinedField(const Request& request, http::field name);

}  // namespace http_server
