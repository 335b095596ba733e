// One connection of the HTTP server, generic over its stream: plain TCP, or TLS over TCP
// (tls_stream.h has its steps).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "http_server.h"
#include "tls_stream.h"

namespace http_server {

namespace beast = boost::beast;

// The steps that differ between kinds of stream. A plain TCP stream has no handshake.
template <class Then>
void Handshake(beast::tcp_stream&, Then then) {
    then(beast::error_code());
}
inline void ShutdownSend(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// Why a request is refused before it reaches the handler, or nothing when it is only over.
struct ReadFailure {
    bool answer = false;
    http::status status = http::status::bad_request;
    std::string why;
};
ReadFailure Classify(const beast::error_code& failed, const Limits& limits);
// The checks that the parser leaves to us: a second Content-Length (even an equal one), or a
// Transfer-Encoding other than exactly "chunked", would let two parties read two requests.
std::optional<std::string> Ambiguity(const Request& header);

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, Shared& shared) : stream_(std::move(stream)), shared_(shared) {
        ++shared_.connections;
    }
    ~Session() {
        if (registered_) {
            shared_.sessions.Remove(id_);
        }
        --shared_.connections;
    }

    auto Executor() { return stream_.get_executor(); }

    void Start() {
        Register();
        if (shared_.stopping) {
            return Close();
        }
        if constexpr (kTls) {
            // The handshake counts under the first request header's time, from the connect.
            firstHeaderBy_ = std::chrono::steady_clock::now() + Limit().headerTime;
            Lowest().expires_at(*firstHeaderBy_);
        }
        Handshake(stream_, [self = this->shared_from_this()](beast::error_code failed) {
            if (!failed) {
                self->ReadNext();
            }
        });
    }

private:
    using Self = Session<Stream>;
    static constexpr size_t kReadChunk = 4096;
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
    static constexpr char kStrictTransport[] = "max-age=31536000";

    auto& Lowest() { return beast::get_lowest_layer(stream_); }

    // --- Stopping (Server::Shutdown): the hooks that reach this session.
    void Register() {
        std::weak_ptr<Self> weak = this->shared_from_this();
        id_ = shared_.sessions.Add({[weak] {
                                        if (auto self = weak.lock()) {
                                            boost::asio::post(self->Executor(),
                                                              [self] { self->OnStop(); });
                                        }
                                    },
                                    [weak] {
                                        if (auto self = weak.lock()) {
                                            self->Abandon();
                                        }
                                    }});
        registered_ = true;
    }
    // A connection without a call in flight or an answer being written closes now; one with
    // them closes after its answer (Write and ReadNext see shared_.stopping).
    void OnStop() {
        if (!busy_) {
            Close();
        }
    }
    // The answer due is not waited for any longer: its handler's done leads nowhere now.
    void Abandon() {
        if (auto route = route_.lock()) {
            route->GiveUp();
        }
    }

    const Limits& Limit() const { return shared_.limits; }
    // Reading a request header: after this time, or at the first header's deadline.
    void ExpireReading(std::chrono::seconds after) {
        if (firstHeaderBy_) {
            Lowest().expires_at(*firstHeaderBy_);
        } else {
            Lowest().expires_after(after);
        }
    }

    void ReadNext() {
        if (shared_.stopping) {
            return Close();
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(Limit().headerBytes));
        parser_->body_limit(Limit().bodyBytes);
        if (buffer_.size() != 0) {  // pipelined: the next request is here already
            return ReadHeader();
        }
        // An idle connection has its own, shorter time; the header's time begins with a byte.
        ExpireReading(Limit().idleTime);
        stream_.async_read_some(
            buffer_.prepare(kReadChunk),
            [self = this->shared_from_this()](beast::error_code failed, size_t read) {
                if (failed) {
                    return self->Close();
                }
                self->buffer_.commit(read);
                self->ReadHeader();
            });
    }

    void ReadHeader() {
        ExpireReading(Limit().headerTime);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code failed, size_t) { self->OnHeader(failed); });
    }

    void OnHeader(const beast::error_code& failed) {
        firstHeaderBy_.reset();
        if (failed) {
            return Fail(failed);
        }
        if (const std::optional<std::string> ambiguous = Ambiguity(parser_->get())) {
            return Refuse(http::status::bad_request, *ambiguous);
        }
        if (parser_->is_done()) {
            return Dispatch();
        }
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            // The client waits for leave to send its body.
            auto going = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            Lowest().expires_after(Limit().writeTime);
            return http::async_write(
                stream_, *going,
                [self = this->shared_from_this(), going](beast::error_code failed, size_t) {
                    if (failed) {
                        return self->Close();
                    }
                    self->ReadBody();
                });
        }
        ReadBody();
    }

    void ReadBody() {
        Lowest().expires_after(Limit().bodyTime);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code failed, size_t) {
                             if (failed) {
                                 return self->Fail(failed);
                             }
                             self->Dispatch();
                         });
    }

    void Fail(const beast::error_code& failed) {
        const ReadFailure failure = Classify(failed, Limit());
        if (!failure.answer) {
            return Close();
        }
        Refuse(failure.status, failure.why);
    }

    void Refuse(http::status status, const std::string& why) {
        keepAlive_ = false;
        Write(shared_.handler.Refuse(status, why));
    }

    void Dispatch() {
        Lowest().expires_never();  // the handler may take its time; the client waits
        Request request = parser_->release();
        keepAlive_ = request.keep_alive();
        version_ = request.version();
        busy_ = true;
        auto route = std::make_shared<AnswerRoute<Self>>(this->shared_from_this());
        route_ = route;
        shared_.handler.Handle(std::move(request), [route](Response response) {
            route->Take([&response](std::shared_ptr<Self> self) {
                auto executor = self->stream_.get_executor();
                boost::asio::post(executor,
                                  [self = std::move(self), answer = std::move(response)]() mutable {
                                      self->Write(std::move(answer));
                                  });
            });
        });
    }

    void Write(Response response) {
        busy_ = true;
        if (shared_.stopping) {
            keepAlive_ = false;  // the last answer of this connection
        }
        response_ = std::move(response);
        response_.version(version_);
        response_.keep_alive(keepAlive_);
        if constexpr (kTls) {
            // Browsers are to come back over HTTPS only.
            response_.set(http::field::strict_transport_security, kStrictTransport);
        }
        if (!response_.has_content_length() && !response_.chunked()) {
            response_.prepare_payload();
        }
        Lowest().expires_after(Limit().writeTime);
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code failed, size_t) {
                              self->busy_ = false;
                              if (failed) {
                                  return self->Close();
                              }
                              if (!self->keepAlive_) {
                                  return self->Linger();
                              }
                              self->ReadNext();
                          });
    }

    // Closing with unread bytes would reset the connection and could take the answer with it:
    // the rest of what the client sends is read and dropped for a short time first.
    void Linger() {
        ShutdownSend(stream_);
        Lowest().expires_after(Limit().lingerTime);
        Drain();
    }
    void Drain() {
        stream_.async_read_some(boost::asio::buffer(drain_), [self = this->shared_from_this()](
                                                                 beast::error_code failed, size_t) {
            if (failed) {
                return self->Close();
            }
            self->Drain();
        });
    }

    void Close() {
        beast::error_code ignored;
        Lowest().socket().close(ignored);
    }

    Stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    std::optional<std::chrono::steady_clock::time_point> firstHeaderBy_;
    char drain_[kReadChunk];
    // Stopping: this session's entry in shared_.sessions, whether a call or an answer is under
    // way, and the route of the answer due.
    SessionList::Id id_ = 0;
    bool registered_ = false;
    bool busy_ = false;
    std::weak_ptr<AnswerRoute<Self>> route_;
};

}  // namespace http_server
