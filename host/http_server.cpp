#include "http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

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

std::string Describe(const Endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace

unsigned DefaultThreads() {
    return std::max(2u, std::thread::hardware_concurrency());
}

ReadFailure Classify(const beast::error_code& failed, const Limits& limits) {
    if (failed == http::error::header_limit) {
        return {true, http::status::request_header_fields_too_large,
                "the request header is over " + std::to_string(limits.headerBytes / 1024) + " KiB"};
    }
    if (failed == http::error::body_limit) {
        return {true, http::status::payload_too_large,
                "the request body is over " + std::to_string(limits.bodyBytes / 1024) + " KiB"};
    }
    // The client went away or ran out of time: there is no one to answer.
    const beast::error_category& parsing = make_error_code(http::error::bad_method).category();
    if (failed.category() != parsing || failed == http::error::end_of_stream ||
        failed == http::error::partial_message) {
        return {};
    }
    return {true, http::status::bad_request, "malformed request: " + failed.message()};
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
void Begin(Stream stream, const Endpoint& client, Shared& shared) {
    auto session = std::make_shared<Session<Stream>>(std::move(stream), shared);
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

// Where an accepted connection gets its stream: plain TCP, or TLS over it when the server has a
// TLS context.
void StartSession(tcp::socket socket, Shared& shared) {
    beast::error_code failed;
    const Endpoint client = socket.remote_endpoint(failed);
    if (failed) {  // gone already
        return;
    }
    // Answers are small and written whole: no waiting for a delayed ACK.
    socket.set_option(tcp::no_delay(true), failed);
    beast::tcp_stream stream(std::move(socket));
    if (shared.tls != nullptr) {
        Begin(TlsStream(std::move(stream), *shared.tls), client, shared);
    } else {
        Begin(std::move(stream), client, shared);
    }
}

// Accepts the connections of one listening address, handing them to the I/O contexts in turn.
class Server::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Server& server, Shared& shared)
        : server_(server), shared_(shared), acceptor_(*server.contexts_.front()) {}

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
        StartSession(std::move(socket), shared_);
        Accept();
    }

    Server& server_;
    Shared& shared_;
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

bool Server::Listen(const std::vector<Endpoint>& endpoints, std::string& error) {
    unsigned short port = 0;
    for (Endpoint endpoint : endpoints) {
        if (endpoint.port() == 0) {
            endpoint.port(port);
        }
        auto listener = std::make_shared<Listener>(*this, shared_);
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
}

void Server::Stop() {
    for (const auto& context : contexts_) {
        context->stop();
    }
}

}  // namespace http_server
