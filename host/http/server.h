// An HTTP/1.1 server on Boost.Beast and Asio: asynchronous I/O on a few threads, each with an
// I/O context of its own that keeps a connection for its whole life, so that a connection costs
// no thread, with per-connection deadlines and size limits. What a request is
// answered with is the RequestHandler's business; the server only reads, limits and writes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/limits.h"
#include "http/shared.h"

namespace http_server {

// The I/O threads for this machine: one per core for connections, and at least 2, and the one
// that accepts them.
unsigned DefaultThreads();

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
    // The contexts take new connections in turn, all but the accepting one when there are others.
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
