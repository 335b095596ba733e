#include "http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <sys/socket.h>

#include <thread>

#include "access_log.h"
#include "http_session.h"

namespace http_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepting fails while the process has no descriptor to spare; it is tried again after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr int kListenBacklog = 128;
// How often a stop looks whether every connection has closed.
constexpr std::chrono::milliseconds kPollDrained{20};

std::string Describe(const Endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

unsigned DefaultThreads() {
    // The processors this process may run on (a cpuset, taskset), not all of the machine's:
    // more threads than those only wait for each other's turn.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                    ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                    : std::thread::hardware_concurrency();
    return std::max(2u, processors);
}

ReadFailure Overflow(RequestParser::Over over, const Limits& limits) {
    switch (over) {
        case RequestParser::Over::ChunkLine:
            return {true, http::status::bad_request,
                    "a chunk-size line with its extensions is over " +
                        std::to_string(limits.chunkLineBytes / 1024) + " KiB"};
        case RequestParser::Over::Trailers:
            return {true, http::status::request_header_fields_too_large,
                    "the request header and its trailer fields are over " +
                        std::to_string(limits.headerBytes / 1024) + " KiB"};
        case RequestParser::Over::Body:
        case RequestParser::Over::Nothing:
            break;
    }
    return {true, http::status::payload_too_large,
            "the request body is over " + std::to_string(limits.bodyBytes / 1024) + " KiB"};
}

ReadFailure Classify(const beast::error_code& failed, const Limits& limits) {
    if (failed == http::error::header_limit) {
        return {true, http::status::request_header_fields_too_large,
                "the request header is over " + std::to_string(limits.headerBytes / 1024) + " KiB"};
    }
    if (failed == http::error::body_limit) {
        return Overflow(RequestParser::Over::Body, limits);
    }
    // The client went away or ran out of time: there is no one to answer.
    const beast::error_category& parsing = make_error_code(http::error::bad_method).category();
    if (failed.category() != parsing || failed == http::error::end_of_stream ||
        failed == http::error::partial_message) {
        return {};
    }
    return {true, http::status::bad_request, "malformed request: " + failed.message()};
}

std::optional<ReadFailure> OverChunkLimits(std::string_view pending, size_t trailerRoom,
                                           const Limits& limits) {
    constexpr std::string_view kLineEnd = "\r\n";
    // The line break that ends the chunk data before it.
    if (pending.substr(0, kLineEnd.size()) == kLineEnd) {
        pending.remove_prefix(kLineEnd.size());
    }
    const size_t lineEnd = pending.find(kLineEnd);
    const size_t line = lineEnd == std::string_view::npos ? pending.size() : lineEnd;
    if (line > limits.chunkLineBytes) {
        return Overflow(RequestParser::Over::ChunkLine, limits);
    }
    // A whole line that is still here is the last chunk's, waiting for its trailers to end.
    if (lineEnd != std::string_view::npos &&
        pending.size() - lineEnd - kLineEnd.size() > trailerRoom) {
        return Overflow(RequestParser::Over::Trailers, limits);
    }
    return std::nullopt;
}

size_t ReadBufferBytes(const Limits& limits) {
    return std::max(limits.headerBytes, limits.chunkLineBytes) + limits.chunkLineBytes +
           2 * kReadChunk;
}

std::optional<std::string> Ambiguity(const Request& header) {
    if (header.count(http::field::content_length) > 1 ||
        header[http::field::content_length].find(',') != beast::string_view::npos) {
        return "the request has more than one Content-Length";
    }
    if (header.count(http::field::transfer_encoding) > 1 ||
        (header.count(http::field::transfer_encoding) == 1 &&
         !beast::iequals(header[http::field::transfer_encoding], "chunked"))) {
        return "the only Transfer-Encoding taken is \"chunked\"";
    }
    return std::nullopt;
}

std::optional<std::string> ToOriginForm(Request& header) {
    constexpr std::string_view kSchemeEnd = "://";
    const std::string target(header.target());
    const size_t schemeEnd = target.find(kSchemeEnd);
    if (target.empty() || target.front() == '/' || schemeEnd == std::string::npos ||
        target.find('/') < schemeEnd) {
        return std::nullopt;  // origin form, "*", or an authority (CONNECT): as they are
    }
    const std::string_view scheme(target.data(), schemeEnd);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) {
        return "the only absolute targets served are http:// and https:// ones";
    }
    const size_t authorityBegin = schemeEnd + kSchemeEnd.size();
    const size_t authorityEnd =
        std::min(target.find_first_of("/?#", authorityBegin), target.size());
    const std::string authority = target.substr(authorityBegin, authorityEnd - authorityBegin);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return "an absolute target must name a host, and no user";
    }
    std::string origin = target.substr(authorityEnd);
    if (origin.empty() || origin.front() != '/') {
        origin.insert(0, "/");
    }
    header.target(origin);
    header.set(http::field::host, authority);
    return std::nullopt;
}

// A connection refused a place in the table, or closed to make room for a new one.
void LogJoined(const Endpoint& client, const ConnectionTable::Joined& joined) {
    if (!joined.seat) {
        LogRefused(client.address(),
                   "refused a connection from " + Describe(client) + ": " + joined.why);
    }
    if (joined.evicted) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(joined.evicted->waited);
        LogRefused(joined.evicted->client.address(),
                   "closed the connection of " + Describe(joined.evicted->client) +
                       " to make room for a new one: it " + Describe(joined.evicted->state) +
                       " for " + std::to_string(waited.count()) + " ms");
    }
}

// Begins a session on stream when it gets a place in the table, on the thread of its own
// context, where all its steps run.
template <class Stream>
void Begin(Stream stream, Shared& shared, Peer peer) {
    const Endpoint client = peer.client;
    auto session = std::make_shared<Session<Stream>>(std::move(stream), shared, std::move(peer));
    std::weak_ptr<Session<Stream>> weak = session;
    ConnectionTable::Joined joined =
        shared.table.Join(client, [weak, executor = session->Executor()] {
            net::post(executor, [weak] {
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
    net::post(session->Executor(), [session] { session->Start(); });
}

// Where an accepted connection gets its stream: plain TCP, or TLS over it when its listener has
// a TLS context.
void StartSession(tcp::socket socket, Shared& shared, net::ssl::context* tls,
                  const std::string& listener) {
    beast::error_code failed;
    Peer peer;
    peer.client = socket.remote_endpoint(failed);
    if (failed) {  // gone already
        return;
    }
    peer.local = socket.local_endpoint(failed);
    peer.tls = tls != nullptr;
    peer.listener = listener;
    // Answers are small and written whole: no waiting for a delayed ACK.
    socket.set_option(tcp::no_delay(true), failed);
    beast::tcp_stream stream(std::move(socket));
    if (tls != nullptr) {
        Begin(TlsStream(std::move(stream), *tls), shared, std::move(peer));
    } else {
        Begin(std::move(stream), shared, std::move(peer));
    }
}

// Accepts the connections of one listening address, handing them to the I/O contexts in turn.
class Server::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Server& server, Shared& shared, net::ssl::context* tls, const std::string& name)
        : server_(server),
          shared_(shared),
          tls_(tls),
          name_(name),
          acceptor_(*server.contexts_.front()) {}

    net::ssl::context* Tls() const { return tls_; }
    const std::string& Name() const { return name_; }

    bool Open(const Endpoint& endpoint, beast::error_code& failed) {
        acceptor_.open(endpoint.protocol(), failed);
        if (!failed) {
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
        if (type != SOCK_STREAM || listening == 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            error = "descriptor " + std::to_string(fd) + " is not a listening TCP socket";
            return false;
        }
        beast::error_code failed;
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
    }

    auto Executor() { return acceptor_.get_executor(); }

    Endpoint Local() const {
        beast::error_code ignored;
        return acceptor_.local_endpoint(ignored);
    }

    void Accept() {
        acceptor_.async_accept(
            server_.NextContext(),
            [self = shared_from_this()](beast::error_code failed, tcp::socket socket) {
                self->OnAccept(failed, std::move(socket));
            });
    }

private:
    void OnAccept(const beast::error_code& failed, tcp::socket socket) {
        if (failed == net::error::operation_aborted) {
            return;
        }
        if (failed) {  // out of descriptors, most likely: wait a moment rather than spin
            auto timer =
                std::make_shared<net::steady_timer>(acceptor_.get_executor(), kAcceptRetry);
            return timer->async_wait(
                [self = shared_from_this(), timer](beast::error_code) { self->Accept(); });
        }
        if (shared_.stopping) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        StartSession(std::move(socket), shared_, tls_, name_);
        Accept();
    }

    Server& server_;
    Shared& shared_;
    net::ssl::context* const tls_;  // none: plain HTTP
    const std::string name_;        // as the operator gave it
    tcp::acceptor acceptor_;
};

Server::Server(RequestHandler& handler, const Limits& limits, unsigned threads)
    : shared_(handler, limits) {
    // A context per thread: a connection stays on one thread, and its steps wake no other.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        contexts_.push_back(std::make_unique<net::io_context>(1));
    }
}

net::io_context& Server::NextContext() {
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
            error = "cannot listen on " + Describe(endpoint) + ": " + failed.message();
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
    for (const auto& context : contexts_) {
        busy.push_back(net::make_work_guard(*context));
    }
    std::vector<std::thread> others;
    for (size_t i = 1; i < contexts_.size(); ++i) {
        others.emplace_back([this, i] { contexts_[i]->run(); });
    }
    contexts_.front()->run();
    for (std::thread& thread : others) {
        thread.join();
    }
    drained_ = shared_.connections.load() == 0;
    // Past a stop's grace: no answer still due is waited for. Those sessions go now, or with
    // their contexts when the server goes.
    shared_.sessions.AbandonAll();
}

void Server::Stop() {
    for (const auto& context : contexts_) {
        context->stop();
    }
}

}  // namespace http_server

namespace http_server {

void Server::Shutdown(std::chrono::milliseconds grace) {
    if (shared_.stopping.exchange(true)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& listener : listeners_) {
        net::post(listener->Executor(), [listener] { listener->Close(); });
    }
    shared_.sessions.StopAll();
    net::post(*contexts_.front(), [this, deadline] { AwaitDrained(deadline); });
}

void Server::AwaitDrained(std::chrono::steady_clock::time_point deadline) {
    if (shared_.connections.load() == 0 || std::chrono::steady_clock::now() >= deadline) {
        return Stop();
    }
    if (!drainTimer_) {
        drainTimer_ = std::make_unique<net::steady_timer>(*contexts_.front());
    }
    drainTimer_->expires_after(kPollDrained);
    drainTimer_->async_wait([this, deadline](beast::error_code failed) {
        if (!failed) {
            AwaitDrained(deadline);
        }
    });
}

}  // namespace http_server
