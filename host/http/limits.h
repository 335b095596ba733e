// The limits that the HTTP server keeps for each connection: time for each step of a request,
// sizes, and how many connections it takes.
#pragma once

#include <chrono>
#include <cstddef>

namespace http_server {

struct Limits {
    std::chrono::seconds headerTime{10};  // the whole request header, from its first byte
    std::chrono::seconds bodyTime{10};    // the whole body, after the header
    std::chrono::seconds idleTime{5};     // a kept-alive connection waiting for its next request
    std::chrono::seconds writeTime{10};   // writing an answer
    std::chrono::seconds lingerTime{1};   // reading what a refused client still sends, unread
    size_t headerBytes = 16 * 1024;       // the header block, and with it a chunked body's trailers
    size_t bodyBytes = 64 * 1024;
    size_t chunkLineBytes = 4 * 1024;  // a chunk-size line with its extensions
    // When the host is full, a new connection takes the place of the one that has waited
    // longest for its request, else of the one idle the longest, else of the one that has taken
    // longest to read its answer; when all are busy with a request, it is closed.
    size_t maxConnections = 512;
    size_t maxConnectionsPerClient = 32;  // of one address; past it, new ones are closed at once
};

}  // namespace http_server
