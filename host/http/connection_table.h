// The server's connections, for a fair share of them: at most so many per client address (and
// per IPv6 prefix, as http/client_groups.h scales it), and when the host is full, room for a new
// connection made by closing one that waits on its client, so that a client that sends its request
// promptly always gets in.
// Each I/O thread keeps its connections in a part of its own, with its own lock, which only that
// thread takes while its connections go from step to step. The count of all connections is an
// atomic, and the counts per client are sharded (http/client_counts.h). Only a full host, the rare
// case, looks across the parts for the connection to close, taking their locks in turn.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client_counts.h"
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

    // The connections of one I/O thread.
    class Part;

    // A connection's place in the table, for as long as the connection lives; leaving it frees
    // the place. Safe to destroy on any thread.
    class Seat {
    public:
        ~Seat();
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        // From the connection's own thread, at now (a step's time, which its caller may share
        // with the step's deadlines). False once the connection was chosen to make room: it is
        // to close, rather than go on.
        bool Enter(State state, Clock::time_point now = Clock::now());

    private:
        friend class ConnectionTable;
        struct Entry;
        Seat(ConnectionTable& table, std::unique_ptr<Entry> entry);
        ConnectionTable& table_;
        std::unique_ptr<Entry> entry_;
    };

    // Closes a connection chosen to make room, on the connection's own thread: called once, on
    // the thread of the connection that takes the place, without any of the table's locks.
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

    // parts: one per I/O thread (at least 1).
    ConnectionTable(size_t maxConnections, size_t maxPerClient, size_t parts);
    ~ConnectionTable();

    // The part of I/O thread index (below parts).
    Part& PartOf(size_t index);

    // A new connection from client, served by the thread of part, which waits for its request
    // from now on. Refused when the client's address holds maxPerClient connections already, or
    // one of its IPv6 prefixes holds its scale of maxPerClient. When the host is full, it takes
    // the place of the connection that has waited longest for its request, else of the one idle
    // the longest, else of the one that has taken longest to read its answer, whichever thread
    // serves it; with every connection busy, it is refused. close closes this connection, should
    // it be chosen.
    Joined Join(Part& part, const Endpoint& client, Closer close);

    // Connections that hold a place.
    size_t Size() const { return size_.load(); }

private:
    using Entry = Seat::Entry;
    // One more place taken, unless the host is full.
    bool TakePlace();
    // A full host: the new entry takes the place of the one that waited longest, in the order
    // above. False when every connection is busy.
    // The connection closed is to be counted no more under freed, and closed by evict.
    bool MakeRoom(Part& part, Entry& entry, Joined& joined, Closer& evict, ClientGroups& freed);
    // The connection to close to make room, or none when all are busy; with every part's lock.
    Entry* Longest();
    // Takes entry out of its part's queue; with its part's lock held.
    void Unlink(Entry& entry);

    const size_t maxConnections_;
    std::atomic<size_t> size_{0};
    ClientCounts perClient_;
    std::vector<std::unique_ptr<Part>> parts_;
};

const char* Describe(ConnectionTable::State state);

}  // namespace http_server
