// The server's connections, for a fair share of them: at most so many per client address (and
// per IPv6 prefix, as http/client_groups.h scales it), and when the host is full, room for a new
// connection made by closing one that waits on its client, so that a client that sends its request
// promptly always gets in.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client_groups.h"

namespace http_server {

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using Address = boost::asio::ip::address;
    using Endpoint = boost::asio::ip::tcp::endpoint;

    // What a connection waits for. Within a state, the one that entered it first has waited
    // longest.
    enum class State {
        Receiving,  // its request: from the connect or the first byte, to the whole request
        Idle,       // nothing: kept alive for a next request, or closing
        Sending,    // its answer to be taken: it is being written
        Busy,       // the host: its answer is being made
    };

    // A connection's place in the table, for as long as the connection lives; leaving it frees
    // the place. Safe to destroy on any thread.
    class Seat {
    public:
        ~Seat();
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        // From the connection's own thread. False once the connection was chosen to make room:
        // it is to close, rather than go on.
        bool Enter(State state);

    private:
        friend class ConnectionTable;
        struct Entry;
        Seat(ConnectionTable& table, std::unique_ptr<Entry> entry);
        ConnectionTable& table_;
        std::unique_ptr<Entry> entry_;
    };

    // Closes a connection chosen to make room, on the connection's own thread: called once, on
    // the thread of the connection that takes the place, without the table's lock.
    using Closer = std::function<void()>;

    // The connection that gave up its place for a new one, for the log.
    struct Evicted {
        Endpoint client;
        State state = State::Receiving;
        Clock::duration waited{};
    };

    // What became of a new connection.
    struct Joined {
        std::unique_ptr<Seat> seat;      // none: the connection is to be closed, for why
        std::string why;                 // why it is refused
        std::optional<Evicted> evicted;  // the connection that was closed to let it in
    };

    ConnectionTable(size_t maxConnections, size_t maxPerClient);

    // A new connection from client, which waits for its request from now on. Refused when the
    // client's address holds maxPerClient connections already, or one of its IPv6 prefixes
    // holds its scale of maxPerClient. When the host is full, it takes
    // the place of the connection that has waited longest for its request, else of the one idle
    // the longest, else of the one that has taken longest to read its answer; with every
    // connection busy, it is refused. close closes this connection, should it be chosen.
    Joined Join(const Endpoint& client, Closer close);

    // Connections that hold a place.
    size_t Size() const;

private:
    using Queue = std::list<Seat::Entry*>;
    Queue& QueueOf(State state);
    // Takes entry out of its queue and its client's counts.
    void Unlink(Seat::Entry& entry);
    // Why a new connection of groups is refused, when one of them holds its share already.
    std::optional<std::string> FullGroup(const ClientGroups& groups) const;

    const size_t maxConnections_;
    const size_t maxPerClient_;
    mutable std::mutex mutex_;
    Queue receiving_, idle_, sending_, busy_;  // each in the order its connections entered it
    std::map<ClientGroup, size_t> perClient_;  // connections per address and per prefix
    size_t size_ = 0;
};

const char* Describe(ConnectionTable::State state);

}  // namespace http_server
