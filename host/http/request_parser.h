// The parser of one request, with the limits that Beast's parser leaves to its user: each
// chunk-size line with its extensions is capped, the extensions of all chunks count with the
// body, and trailer fields (after a chunked body) count with the header. Trailer fields are
// then dropped: they never join the header fields that the handler reads, so they can't stand
// in for Host, Content-Type or a token.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>

#include "http/server.h"

namespace http_server {

class RequestParser : public http::request_parser<http::string_body> {
public:
    // Which limit the parse went past, when it failed for one of these.
    enum class Over { Nothing, ChunkLine, Body, Trailers };

    explicit RequestParser(const Limits& limits) : limits_(limits) {
        header_limit(static_cast<std::uint32_t>(limits.headerBytes));
        body_limit(limits.bodyBytes);
        on_chunk_header(checkChunk_);
    }

    // Once the header is read: what it left of the header limit for trailer fields.
    void TrailerRoom(size_t bytes) { trailerRoom_ = bytes; }
    Over over() const { return over_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Chunk-size digits come before the extensions: a line is at least one byte longer.
    void CheckChunk(std::uint64_t size, string_view extensions, error_code& failed) {
        extensionBytes_ += extensions.size();
        if (extensions.size() >= limits_.chunkLineBytes) {
            over_ = Over::ChunkLine;
            failed = http::error::bad_chunk_extension;
        } else if (get().body().size() + size + extensionBytes_ > limits_.bodyBytes) {
            over_ = Over::Body;
            failed = http::error::body_limit;
        }
    }

    void on_field_impl(http::field name, string_view nameString, string_view value,
                       error_code& failed) override {
        if (!is_header_done()) {
            get().insert(name, nameString, value);
            return;
        }
        constexpr size_t kFieldFraming = 4;  // ": " and the line break
        trailerBytes_ += nameString.size() + value.size() + kFieldFraming;
        if (trailerBytes_ > trailerRoom_) {
            over_ = Over::Trailers;
            failed = http::error::header_limit;
        }
    }

    const Limits& limits_;
    size_t trailerRoom_ = 0;
    size_t trailerBytes_ = 0;
    size_t extensionBytes_ = 0;
    Over over_ = Over::Nothing;
    std::function<void(std::uint64_t, string_view, error_code&)> checkChunk_ =
        [this](std::uint64_t size, string_view extensions, error_code& failed) {
            CheckChunk(size, extensions, failed);
        };
};

}  // namespace http_server
