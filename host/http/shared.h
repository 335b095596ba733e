// The state that the HTTP server and its connections share: the handler, the limits, and the
// tables of connections.
#pragma once

#include <atomic>
#include <cstddef>

#include "http/connection_table.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/session_list.h"

namespace http_server {

// The state that the server and its connections share; it outlives both.
struct Shared {
    // threads: the I/O threads, each with its part of the table.
    Shared(RequestHandler& handler, const Limits& limits, unsigned threads)
        : handler(handler),
          limits(limits),
          table(limits.maxConnections, limits.maxConnectionsPerClient, threads) {}
    RequestHandler& handler;
    const Limits limits;
    std::atomic<size_t> connections{0};
    // Set by Server::Shutdown: connections close once they have no call in flight.
    std::atomic<bool> stopping{false};
    SessionList sessions;   // the connections, for a stop
    ConnectionTable table;  // the connections, for their fair share
};

}  // namespace http_server
