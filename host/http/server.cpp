#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/socket.h>

#include <thread>

#include "http/access_line.h"
#include "http/access_log.h"
#include "http/session_start.h"
#include "service/cores.h"

namespace http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Accepting fails while the process has no descriptor to spare; it is tried again after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr int kListenBacklog = 128;
// How often a stop looks whether every connection has closed.
constexpr std::chrono::milliseconds kPollDrained{20};
// How often each loop notes that it runs: well within Server::kResponsive.
constexpr std::chrono::milliseconds kBeatEvery{200};
// The I/O threads' name, as ps and /proc show it.
constexpr char kIoThreadName[] = "webapi-io";

}  // namespace

unsigned DefaultThreads() {
    return CoresToRunOn();
}

// Accepts the connections of one listening address on the accepting context, handing them to
// the I/O contexts in turn.
class Server::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Server& server, Shared& shared, net::ssl::context* tls, const std::string& name)
        : server_(server),
          shared_(shared),
          tls_(tls),
          name_(name),
          acceptor_(server.accepting_),
          retry_(server.accepting_) {}

    net::ssl::context* Tls() const { return tls_; }
    const std::string& Name() const { return name_; }

    // Each step runs only if the one before it succeeded, so failed holds the first error.
    bool Open(const Endpoint& endpoint, beast::error_code& failed) {
        acceptor_.open(endpoint.protocol(), failed);
        if (!failed) {
            // Has to come before bind() to count: it lets a restarted server take its port while
            // old connections linger in TIME_WAIT.
            acceptor_.set_option(net::socket_base::reuse_address(true), failed);
        }
        if (!failed && endpoint.address().is_v6()) {
            acceptor_.set_option(net::ip::v6_only(true), failed);
        }
        if (!failed) {
            acceptor_.bind(endpoint, failed);
        }
        if (!failed) {
            acceptor_.listen(kListenBacklog, failed);
        }
        return !failed;
    }

    // A listening socket made by someone else (socket activation).
    bool Assign(int fd, std::string& error) {
        int type = 0;
        int listening = 0;
        sockaddr_storage address{};
        socklen_t typeSize = sizeof(type);
        socklen_t listeningSize = sizeof(listening);
        socklen_t addressSize = sizeof(address);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) {
            error = "descriptor " + std::to_string(fd) + " is not a socket";
            return false;
        }
        // A Unix stream socket passes the first two tests and fails on its family; a TCP socket on
        // which listen() was not called fails on SO_ACCEPTCONN.
        if (type != SOCK_STREAM || listening == 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            error = "descriptor " + std::to_string(fd) + " is not a listening TCP socket";
            return false;
        }
        beast::error_code failed;
        // From here on, if this succeeds, the acceptor owns fd and closes it; before that, each
        // failing return leaves it to the caller.
        acceptor_.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, failed);
        if (failed) {
            error = "cannot serve descriptor " + std::to_string(fd) + ": " + failed.message();
            return false;
        }
        return true;
    }

    // Stops accepting; on the acceptor's thread.
    void Close() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    }

    auto Executor() { return acceptor_.get_executor(); }

    Endpoint Local() const {
        beast::error_code ignored;
        return acceptor_.local_endpoint(ignored);
    }

    void Accept() {
        IoContext& next = server_.NextContext();
        acceptor_.async_accept(next.context, [self = shared_from_this(), &next](
                                                 beast::error_code failed, tcp::socket socket) {
            self->OnAccept(failed, std::move(socket), next.thread);
        });
    }

private:
    void OnAccept(const beast::error_code& failed, tcp::socket socket, const IoThread& thread) {
        if (failed == net::error::operation_aborted) {
            return;
        }
        if (failed) {  // out of descriptors, most likely: wait a moment rather than spin
            // A timer of its own, made at the start: nothing is made here, when the process may
            // have no descriptor to spare.
            retry_.expires_after(kAcceptRetry);
            return retry_.async_wait([self = shared_from_this()](beast::error_code stopped) {
                if (!stopped) {
                    self->Accept();
                }
            });
        }
        if (shared_.stopping) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        StartSession(std::move(socket), shared_, thread, tls_, name_);
        Accept();
    }

    Server& server_;
    Shared& shared_;
    net::ssl::context* const tls_;  // none: plain HTTP
    const std::string name_;        // as the operator gave it
    tcp::acceptor acceptor_;
    net::steady_timer retry_;  // accepting again after a failure
};

Server::Server(RequestHandler& handler, const Limits& limits, unsigned threads, bool pinned)
    : shared_(handler, limits, std::max(threads, 1u)), pinned_(pinned) {
    // A context per thread: a connection stays on one thread, and its steps wake no other.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        contexts_.push_back(std::make_unique<IoContext>(shared_.table.PartOf(i)));
    }
    // Made here, so that Responsive() may look at them from any thread while Run() begins.
    beats_.push_back(std::make_unique<Beat>(accepting_));
    for (const auto& io : contexts_) {
        beats_.push_back(std::make_unique<Beat>(io->context));
    }
}

std::vector<net::io_context*> Server::Contexts() const {
    std::vector<net::io_context*> all;
    for (const auto& io : contexts_) {
        all.push_back(&io->context);
    }
    return all;
}

Server::IoContext& Server::NextContext() {
    // Round robin over all listeners together: three contexts are taken as 0, 1, 2, 0.
    return *contexts_[next_++ % contexts_.size()];
}

Server::~Server() = default;

bool Server::Listen(const std::vector<Endpoint>& endpoints, net::ssl::context* tls,
                    const std::string& name, std::string& error) {
    unsigned short port = 0;
    for (Endpoint endpoint : endpoints) {
        if (endpoint.port() == 0) {
            endpoint.port(port);
        }
        auto listener = std::make_shared<Listener>(*this, shared_, tls, name);
        beast::error_code failed;
        if (!listener->Open(endpoint, failed)) {
            error = "cannot listen on " + DescribeEndpoint(endpoint) + ": " + failed.message();
            return false;
        }
        port = listener->Local().port();
        listeners_.push_back(listener);
    }
    return true;
}

bool Server::Adopt(int fd, net::ssl::context* tls, const std::string& name, std::string& error) {
    auto listener = std::make_shared<Listener>(*this, shared_, tls, name);
    if (!listener->Assign(fd, error)) {
        return false;
    }
    listeners_.push_back(listener);
    return true;
}

std::vector<Server::Listening> Server::Listeners() const {
    std::vector<Listening> all;
    for (const auto& listener : listeners_) {
        all.push_back({listener->Local(), listener->Tls() != nullptr, listener->Name()});
    }
    return all;
}

std::vector<Endpoint> Server::Endpoints() const {
    std::vector<Endpoint> endpoints;
    for (const auto& listener : listeners_) {
        endpoints.push_back(listener->Local());
    }
    return endpoints;
}

void Server::Run() {
    for (const auto& listener : listeners_) {
        listener->Accept();
    }
    // A context without a connection yet has nothing to do, and must not return for that.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    busy.push_back(net::make_work_guard(accepting_));
    for (const auto& io : contexts_) {
        busy.push_back(net::make_work_guard(io->context));
    }
    for (const auto& beat : beats_) {
        beat->last = std::chrono::steady_clock::now().time_since_epoch().count();
        KeepBeating(*beat);
    }
    std::vector<std::thread> others;
    const auto count = static_cast<unsigned>(contexts_.size());
    for (unsigned index = 0; index < count; ++index) {
        // Each on a core of its own, where its lane's reader in a module's process runs too
        // (ServeModule pins it by the same rule): a call and its answer wake a thread on the
        // core that the other side leaves, not one across cores, which costs several times as
        // much.
        others.emplace_back([&context = contexts_[index]->context, index, count, pinned = pinned_] {
            pthread_setname_np(pthread_self(), kIoThreadName);
            if (pinned) {
                PinToCore(index, count);
            }
            ThreadLog log(context);  // the thread's access lines, written in batches
            context.run();
        });
    }
    accepting_.run();
    for (std::thread& thread : others) {
        thread.join();
    }
    drained_ = shared_.connections.load() == 0;
    // Past a stop's grace: no answer still due is waited for. Those sessions go now, or with
    // their contexts when the server goes.
    shared_.sessions.AbandonAll();
}

void Server::KeepBeating(Beat& beat) {
    beat.timer.expires_after(kBeatEvery);
    beat.timer.async_wait([&beat](beast::error_code failed) {
        if (failed) {
            return;
        }
        beat.last = std::chrono::steady_clock::now().time_since_epoch().count();
        KeepBeating(beat);
    });
}

bool Server::Responsive() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kResponsive);
    for (const auto& beat : beats_) {
        if (now.count() - beat->last.load() > limit.count()) {
            return false;
        }
    }
    return true;
}

// A stopped context stays stopped until restarted, which is why a call before Run() makes it
// return at once. Handlers still queued are not run.
void Server::Stop() {
    accepting_.stop();
    for (const auto& io : contexts_) {
        io->context.stop();
    }
}

void Server::Shutdown(std::chrono::milliseconds grace) {
    // Only the first call counts; a later one can't change the grace. The flag is raised before
    // StopAll(), as a session registers first and then checks it: one that starts meanwhile is
    // either in the list or sees the flag.
    if (shared_.stopping.exchange(true)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& listener : listeners_) {
        // Posted, because an acceptor must not be used from two threads at once.
        net::post(listener->Executor(), [listener] { listener->Close(); });
    }
    shared_.sessions.StopAll();
    net::post(accepting_, [this, deadline] { AwaitDrained(deadline); });
}

// Runs on the accepting context only, so drainTimer_ needs no lock. The deadline is looked at once
// per poll: with a grace of 50 ms the checks fall at about 0, 20, 40 and 60 ms, and the last one
// stops. A grace of 0 stops at the first check.
void Server::AwaitDrained(std::chrono::steady_clock::time_point deadline) {
    if (shared_.connections.load() == 0 || std::chrono::steady_clock::now() >= deadline) {
        return Stop();
    }
    if (!drainTimer_) {
        drainTimer_ = std::make_unique<net::steady_timer>(accepting_);
    }
    drainTimer_->expires_after(kPollDrained);
    drainTimer_->async_wait([this, deadline](beast::error_code failed) {
        if (!failed) {
            AwaitDrained(deadline);
        }
    });
}

}  // namespace http_server
