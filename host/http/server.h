// An HTTP/1.1 server on Boost.Beast and Asio: asynchronous I/O on a few threads, each with an
// I/O context of its own that keeps a connection for its whole life, so that a connection costs
// no thread, with per-connection deadlines and size limits. The listeners accept on a context
// and thread of their own, which serves no connection, so that a slow step of one connection
// never holds up the accepting of others. What a request is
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

#include "http/deadlines.h"
#include "http/handler.h"
#include "http/io_thread.h"
#include "http/limits.h"
#include "http/shared.h"

namespace http_server {

// The I/O threads that serve connections: one per core that the process may run on, at least 2. The
// accepting thread comes beside them.
unsigned DefaultThreads();

class Server {
public:
    // threads: the I/O threads that serve connections (at least 1); pinned: each on a core of
    // its own, where the module processes' readers of its calls run too.
    Server(RequestHandler& handler, const Limits& limits, unsigned threads, bool pinned = true);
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

    // Serves on the I/O threads, and accepts on the calling thread, until Stop() or the end of
    // Shutdown(); returns when they are done. Connections that still wait for their call's answer
    // then are given up: they end without one (as aborted) when the server goes.
    void Run();
    // From any thread, before or during Run(): Run() then returns at once.
    void Stop();
    // From any thread: stops accepting at once, closes the connections that wait for a request,
    // lets those with a call in flight send its answer and close, and Run() returns once none
    // is left or grace has passed.
    void Shutdown(std::chrono::milliseconds grace);
    // The I/O threads' contexts, in order, for those who keep something on each loop.
    std::vector<boost::asio::io_context*> Contexts() const;
    // After Run(): no connection was left when it returned (none was given up).
    bool Drained() const { return drained_; }
    // From any thread: every I/O thread, and the accepting one, has gone round its loop within
    // kResponsive, so that none is held up; false before Run() begins.
    bool Responsive() const;
    static constexpr std::chrono::milliseconds kResponsive{1000};

private:
    class Listener;
    // An I/O thread's context, with the deadlines of its connections and its part of the table.
    struct IoContext {
        explicit IoContext(ConnectionTable::Part& part) : thread{deadlines, part} {}
        boost::asio::io_context context{1};
        Deadlines deadlines{context};
        IoThread thread;
    };
    // A timer on each loop that notes when it last ran, for Responsive().
    struct Beat {
        explicit Beat(boost::asio::io_context& context) : timer(context) {}
        boost::asio::steady_timer timer;
        std::atomic<std::chrono::steady_clock::rep> last{0};
    };
    static void KeepBeating(Beat& beat);
    // The I/O contexts take new connections in turn.
    IoContext& NextContext();
    // Every kPollDrained until no connection is left or deadline: then Stop().
    void AwaitDrained(std::chrono::steady_clock::time_point deadline);

    Shared shared_;
    std::vector<std::unique_ptr<IoContext>> contexts_;  // one per I/O thread
    std::atomic<size_t> next_{0};
    boost::asio::io_context accepting_{1};  // the listeners', and a stop's; on Run()'s thread
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::unique_ptr<boost::asio::steady_timer> drainTimer_;  // during Shutdown()
    std::vector<std::unique_ptr<Beat>> beats_;               // one per loop; they beat in Run()
    bool drained_ = false;
    const bool pinned_;
};

}  // namespace http_server
