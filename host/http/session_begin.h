// How a new stream becomes a session: it takes a place in the table of connections, or is
// refused one, and then runs on its own context. For the files that build each kind of session.
#pragma once

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

#include "http/connection_table.h"
#include "http/io_thread.h"
#include "http/session.h"
#include "http/shared.h"

namespace http_server {

// Logs a connection refused a place in the table, or closed to make room for a new one.
void LogJoined(const Endpoint& client, const ConnectionTable::Joined& joined);

// Begins a session on stream when it gets a place in the table, on the thread of its own
// context, where all its steps run; its deadlines and its place in the table are that thread's.
template <class Stream>
void Begin(Stream stream, Shared& shared, const IoThread& thread, Peer peer) {
    const Endpoint client = peer.client;
    // Not make_shared: the deadlines keep a weak reference until their next check, which is
    // to hold no more than the reference's count, not the session's memory.
    std::shared_ptr<Session<Stream>> session(
        new Session<Stream>(std::move(stream), shared, thread.deadlines, std::move(peer)));
    std::weak_ptr<Session<Stream>> weak = session;
    ConnectionTable::Joined joined =
        shared.table.Join(thread.table, client, [weak, executor = session->Executor()] {
            boost::asio::post(executor, [weak] {
                if (const auto evicted = weak.lock()) {
                    evicted->Evict();
                }
            });
        });
    LogJoined(client, joined);
    if (!joined.seat) {
        return;  // the session ends here, and closes its socket
    }
    session->Seat(std::move(joined.seat));
    boost::asio::post(session->Executor(), [session] { session->Start(); });
}

}  // namespace http_server
