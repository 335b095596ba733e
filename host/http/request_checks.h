// The checks of a request that the session makes beside Beast's parser, and the refusals that
// they lead to.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/limits.h"
#include "http/request_parser.h"

namespace http_server {

namespace beast = boost::beast;

// What one read of a connection takes at most.
inline constexpr size_t kReadChunk = 4096;

// Why a request is refused before it reaches the handler, or nothing when it is only over.
struct ReadFailure {
    bool answer = false;
    http::status status = http::status::bad_request;
    std::string why;
};
ReadFailure Classify(const beast::error_code& failed, const Limits& limits);
// The refusal for a limit that the parser found passed.
ReadFailure Overflow(RequestParser::Over over, const Limits& limits);
// What a chunked body holds unparsed when the parser wants more: the rest of a chunk-size line
// with its extensions, or the last chunk's line and the trailer fields that haven't ended yet.
// A refusal when it is over the chunk line's limit, or the trailers over trailerRoom (what the
// header left of the header limit).
std::optional<ReadFailure> OverChunkLimits(std::string_view pending, size_t trailerRoom,
                                           const Limits& limits);
// The most that a connection's read buffer holds: a whole header, or a chunk line and trailers,
// and one read beyond.
size_t ReadBufferBytes(const Limits& limits);
// The checks that the parser leaves to us: a second Content-Length (even an equal one), or a
// Transfer-Encoding other than exactly "chunked", would let two parties read two requests; a
// second Host, two parties two hosts (RFC 9112, 3.2).
std::optional<std::string> Ambiguity(const Request& header);
// An HTTP/1.0 request with Transfer-Encoding: a 1.0 party may have framed it otherwise, so its
// connection closes after its answer, whatever it asked for (RFC 9112, 6.1).
bool FramingEndsConnection(const Request& header);
// An absolute-form target ("http://name:port/path?query") becomes its origin form
// ("/path?query"), and its authority replaces the Host field (RFC 9112, 3.2.2), so that the
// handler sees one form only. Why, for one that can't be served.
std::optional<std::string> ToOriginForm(Request& header);

}  // namespace http_server
