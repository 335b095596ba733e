/*
 * Judges a request by its limits, its framing and its target, and words the refusals. Classify and
 * OverChunkLimits share Overflow, so a limit is told the same way whether an error code or a look
 * at the unparsed bytes found it. Ambiguity, FramingEndsConnection and ToOriginForm work on the
 * parsed header, and no state is kept between calls. Ambiguity has to come before ToOriginForm,
 * whose new Host field replaces all earlier ones and would hide a second one.
 */
#include "http/request_checks.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace http_server {

ReadFailure Overflow(RequestParser::Over over, const Limits& limits) {
    switch (over) {
        case RequestParser::Over::ChunkLine:
            return {true, http::status::bad_request,
                    "a chunk-size line with its extensions is over " +
                        std::to_string(limits.chunkLineBytes / 1024) + " KiB"};
        case RequestParser::Over::Trailers:
            return {true, http::status::request_header_fields_too_large,
                    "the request header and its trailer fields are over " +
                        std::to_string(limits.headerBytes / 1024) + " KiB"};
        case RequestParser::Over::Body:
        case RequestParser::Over::Nothing:
            break;
    }
    return {true, http::status::payload_too_large,
            "the request body is over " + std::to_string(limits.bodyBytes / 1024) + " KiB"};
}

// RequestParser also fails with header_limit for trailers and with bad_chunk_extension for a long
// chunk line, which read here as a large header and a malformed request. Overflow, given the
// parser's over(), names them exactly.
ReadFailure Classify(const beast::error_code& failed, const Limits& limits) {
    if (failed == http::error::header_limit) {
        return {true, http::status::request_header_fields_too_large,
                "the request header is over " + std::to_string(limits.headerBytes / 1024) + " KiB"};
    }
    if (failed == http::error::body_limit) {
        return Overflow(RequestParser::Over::Body, limits);
    }
    // The client went away or ran out of time: there is no one to answer.
    const beast::error_category& parsing = make_error_code(http::error::bad_method).category();
    // Socket errors and timeouts belong to other categories. The two named errors are in the
    // parser's own category but mean that the stream ended, so they need a test of their own.
    if (failed.category() != parsing || failed == http::error::end_of_stream ||
        failed == http::error::partial_message) {
        return {};
    }
    return {true, http::status::bad_request, "malformed request: " + failed.message()};
}

std::optional<ReadFailure> OverChunkLimits(std::string_view pending, size_t trailerRoom,
                                           const Limits& limits) {
    constexpr std::string_view kLineEnd = "\r\n";
    // The line break that ends the chunk data before it.
    if (pending.substr(0, kLineEnd.size()) == kLineEnd) {
        pending.remove_prefix(kLineEnd.size());
    }
    // With "0\r\nA: b\r\n" pending, the line end is at 1 and 9 - 1 - 2 = 6 bytes count as
    // trailers: a room of 6 takes them, 5 refuses. Without a line end, all that is pending counts
    // as the chunk line, so an endless one is caught before it ends.
    const size_t lineEnd = pending.find(kLineEnd);
    const size_t line = lineEnd == std::string_view::npos ? pending.size() : lineEnd;
    if (line > limits.chunkLineBytes) {
        return Overflow(RequestParser::Over::ChunkLine, limits);
    }
    // A whole line that is still here is the last chunk's, waiting for its trailers to end.
    if (lineEnd != std::string_view::npos &&
        pending.size() - lineEnd - kLineEnd.size() > trailerRoom) {
        return Overflow(RequestParser::Over::Trailers, limits);
    }
    return std::nullopt;
}

size_t ReadBufferBytes(const Limits& limits) {
    // With the default limits: 16384 + 4096 + 2 * 4096 = 28672 bytes.
    return std::max(limits.headerBytes, limits.chunkLineBytes) + limits.chunkLineBytes +
           2 * kReadChunk;
}

std::optional<std::string> Ambiguity(const Request& header) {
    // One pass over the fields, in the order they came: how often each framing field came, and
    // its first value.
    size_t lengths = 0, codings = 0, hosts = 0;
    beast::string_view length, coding;
    for (const auto& field : header) {
        switch (field.name()) {
            case http::field::content_length:
                length = lengths++ == 0 ? field.value() : length;
                break;
            case http::field::transfer_encoding:
                coding = codings++ == 0 ? field.value() : coding;
                break;
            case http::field::host:
                ++hosts;
                break;
            default:
                break;
        }
    }
    // The comma catches a list sent in one field, such as "5, 5". Without the field, length is
    // empty and passes.
    if (lengths > 1 || length.find(',') != beast::string_view::npos) {
        return "the request has more than one Content-Length";
    }
    // The whole value is compared, whatever its case: "Chunked" passes, "gzip, chunked" doesn't.
    if (codings > 1 || (codings == 1 && !beast::iequals(coding, "chunked"))) {
        return "the only Transfer-Encoding taken is \"chunked\"";
    }
    if (hosts > 1) {
        return "the request has more than one Host";
    }
    return std::nullopt;
}

bool FramingEndsConnection(const Request& header) {
    // Beast holds the version as major * 10 + minor, so 11 is HTTP/1.1.
    return header.version() < 11 && header.count(http::field::transfer_encoding) != 0;
}

std::optional<std::string> ToOriginForm(Request& header) {
    constexpr std::string_view kSchemeEnd = "://";
    const std::string_view sent(header.target().data(), header.target().size());
    const size_t schemeEnd = sent.find(kSchemeEnd);
    if (sent.empty() || sent.front() == '/' || schemeEnd == std::string_view::npos ||
        sent.find('/') < schemeEnd) {
        return std::nullopt;  // origin form, "*", or an authority (CONNECT): as they are
    }
    const std::string target(sent);  // a copy: the header's target is replaced below
    const std::string_view scheme(target.data(), schemeEnd);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) {
        return "the only absolute targets served are http:// and https:// ones";
    }
    const size_t authorityBegin = schemeEnd + kSchemeEnd.size();
    // Without a path, query or fragment the search gives npos, and min makes that the target's
    // end.
    const size_t authorityEnd =
        std::min(target.find_first_of("/?#", authorityBegin), target.size());
    const std::string authority = target.substr(authorityBegin, authorityEnd - authorityBegin);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return "an absolute target must name a host, and no user";
    }
    std::string origin = target.substr(authorityEnd);
    if (origin.empty() || origin.front() != '/') {
        origin.insert(0, "/");
    }
    header.target(origin);
    header.set(http::field::host, authority);
    return std::nullopt;
}

}  // namespace http_server
