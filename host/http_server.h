// An HTTP/1.1 server on Boost.Beast and Asio: asynchronous I/O on a few threads, each with an
// I/O context of its own that keeps a connection for its whole life, so that a connection costs
// no thread, with per-connection deadlines and size limits. What a request is
// answered with is the RequestHandler's business; the server only reads, limits and writes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_table.h"
#include "session_list.h"

namespace http_server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Endpoint = boost::asio::ip::tcp::endpoint;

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

// The I/O threads: one per processor that this process may run on, and at least 2.
unsigned DefaultThreads();

// What the server knows of a connection, for the handler's decisions and the access line.
struct Peer {
    Endpoint client;       // the client's address and port
    Endpoint local;        // the address and port that the connection arrived on
    bool tls = false;      // the connection speaks TLS
    std::string listener;  // the listener as the operator named it, e.g. "0.0.0.0:8443"
};

// An answer, with a short note for the access line (e.g. "VEXA.Core.Network.IPv6Tunnel get ok").
struct Answer {
    Response response;
    std::string note;
};

class RequestHandler {
public:
    using Done = std::function<void(Answer)>;
    virtual ~RequestHandler() = default;
    // On an I/O thread, once the request header is read: before any byte of the body is read
    // and before 100 Continue is sent. An answer here refuses the request: it is sent and the
    // connection ends. Trailer fields are never seen here.
    virtual std::optional<Answer> Admit(const Request& header, const Peer& peer) = 0;
    // The whole request, admitted. done is called once, on any thread.
    virtual void Handle(Request&& request, const Peer& peer, Done done) = 0;
    // The answer to a request that the server refuses itself (400, 413, 431).
    virtual Response Refuse(http::status status, const std::string& why) = 0;
};

// The state that the server and its connections share; it outlives both.
struct Shared {
    Shared(RequestHandler& handler, const Limits& limits)
        : handler(handler),
          limits(limits),
          table(limits.maxConnections, limits.maxConnectionsPerClient) {}
    RequestHandler& handler;
    const Limits limits;
    std::atomic<size_t> connections{0};
    // Set by Server::Shutdown: connections close once they have no call in flight.
    std::atomic<bool> stopping{false};
    SessionList sessions;   // the connections, for a stop
    ConnectionTable table;  // the connections, for their fair share
};

class Server {
public:
    Server(RequestHandler& handler, const Limits& limits, unsigned threads);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // --- Listeners: each with its own TLS context (which outlives the server) or none, and
    // the name that the operator gave it. Before Run().
    // Listens on every endpoint. A port 0 on the first takes any free port, which the others
    // then take too. False with error naming the address when one can't be listened on.
    bool Listen(const std::vector<Endpoint>& endpoints, boost::asio::ssl::context* tls,
                const std::string& name, std::string& error);
    // Serves the listening TCP socket fd, handed over by a service manager, and owns it. False
    // with error, leaving fd open, when it isn't a listening TCP socket.
    bool Adopt(int fd, boost::asio::ssl::context* tls, const std::string& name, std::string& error);
    struct Listening {
        Endpoint local;  // with its port
        bool tls = false;
        std::string name;
    };
    std::vector<Listening> Listeners() const;
    // The endpoints listened on, with their ports.
    std::vector<Endpoint> Endpoints() const;

    // Serves on the I/O threads until Stop() or the end of Shutdown(); returns when they are
    // done. Connections that still wait for their call's answer then are given up: they end
    // without one (as aborted) when the server goes.
    void Run();
    // From any thread, before or during Run(): Run() then returns at once.
    void Stop();
    // From any thread: stops accepting at once, closes the connections that wait for a request,
    // lets those with a call in flight send its answer and close, and Run() returns once none
    // is left or grace has passed.
    void Shutdown(std::chrono::milliseconds grace);
    // After Run(): no connection was left when it returned (none was given up).
    bool Drained() const { return drained_; }

private:
    class Listener;
    // The contexts take new connections in turn.
    boost::asio::io_context& NextContext();
    // Every kPollDrained until no connection is left or deadline: then Stop().
    void AwaitDrained(std::chrono::steady_clock::time_point deadline);

    Shared shared_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;  // one per I/O thread
    std::atomic<size_t> next_{0};
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::unique_ptr<boost::asio::steady_timer> drainTimer_;  // during Shutdown()
    bool drained_ = false;
};

}  // namespace http_server
