// One connection of the HTTP server, generic over its stream: a plain TCP socket, or TLS over
// one (tls/stream.h has its steps). Its deadlines are kept by its context's Deadlines, so that
// no read or write arms a timer. A plain connection writes its answer at once where the socket
// takes it, and goes on in the same step; the request header is parsed from what is read here,
// so that a request takes one wait for the socket and no further round through the context.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/access_line.h"
#include "http/access_log.h"
#include "http/answer_header.h"
#include "http/deadlines.h"
#include "http/request_checks.h"
#include "http/request_parser.h"
#include "http/shared.h"
#include "tls/stream.h"

namespace http_server {

namespace beast = boost::beast;

// The steps that differ between kinds of stream. A plain TCP stream has no handshake.
template <class Then>
void Handshake(boost::asio::ip::tcp::socket&, Then then) {
    then(beast::error_code());
}
inline void ShutdownSend(boost::asio::ip::tcp::socket& socket) {
    beast::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

template <class Stream>
class Session : public Deadlined, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, Shared& shared, Deadlines& deadlines, Peer peer)
        : stream_(std::move(stream)),
          shared_(shared),
          deadlines_(deadlines),
          peer_(std::move(peer)),
          buffer_(ReadBufferBytes(shared.limits)) {
        ++shared_.connections;
    }
    ~Session() {
        if (registered_) {
            shared_.sessions.Remove(id_);
        }
        if (inFlight_) {  // the call's answer never came, or never went out
            Log(std::nullopt, 0);
        }
        --shared_.connections;
    }

    auto Executor() { return stream_.get_executor(); }
    // Before Start(): the connection's place in the table, which it tells what it waits for.
    void Seat(std::unique_ptr<ConnectionTable::Seat> seat) { seat_ = std::move(seat); }
    // On the connection's own thread: it was chosen to make room for a new one.
    void Evict() { Close(); }
    // On the connection's own thread: its deadline has passed. What it waited for fails, as
    // the socket closes under it.
    void Expire() override { Close(); }

    void Start() {
        Register();
        if (shared_.stopping) {
            return Close();
        }
        deadlines_.Watch(this->shared_from_this());
        if constexpr (kTls) {
            // The handshake counts under the first request header's time, from the connect.
            firstHeaderBy_ = std::chrono::steady_clock::now() + Limit().headerTime;
            ExpireAt(*firstHeaderBy_);
        }
        Handshake(stream_, [self = this->shared_from_this()](beast::error_code failed) {
            if (!failed) {
                self->ReadNext();
            }
        });
    }

private:
    using Self = Session<Stream>;
    using State = ConnectionTable::State;
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
    static constexpr char kStrictTransport[] = "max-age=31536000";
    static constexpr char kContinue10[] = "HTTP/1.0 100 Continue\r\n\r\n";
    static constexpr char kContinue11[] = "HTTP/1.1 100 Continue\r\n\r\n";
    static_assert(sizeof(kContinue10) == sizeof(kContinue11));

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
        if (!inFlight_) {
            Close();
        }
    }
    // The answer due is not waited for any longer: its handler's done leads nowhere now.
    void Abandon() {
        if (auto route = route_.lock()) {
            route->GiveUp();
        }
    }

    // False when the connection was chosen to make room, and is to close instead.
    // The steps of a request share their time (one clock read a step): the state's, the
    // deadline's and the access line's.
    using Clock = Deadlined::Clock;
    bool Enter(State state, Clock::time_point now) { return !seat_ || seat_->Enter(state, now); }
    const Limits& Limit() const { return shared_.limits; }
    // Reading a request header: after this time, or at the first header's deadline.
    void ExpireReading(std::chrono::seconds after, Clock::time_point now) {
        if (firstHeaderBy_) {
            ExpireAt(*firstHeaderBy_);
        } else {
            ExpireAfter(after, now);
        }
    }

    void ReadNext(Clock::time_point now = Clock::now()) {
        if (shared_.stopping) {
            return Close();
        }
        parser_.emplace(Limit());
        if (buffer_.size() != 0) {  // pipelined: the next request is here already
            return ReadHeader(now);
        }
        // An idle connection has its own, shorter time; the header's time begins with a byte.
        // While it waits, it holds no read buffer: the first bytes come into a small one of its
        // own, and the buffer is made for them.
        ExpireReading(Limit().idleTime, now);
        buffer_.shrink_to_fit();
        if (watching_) {  // the read that watched the client goes on as this one
            afterWatch_ = &Self::OnNextRead;
            return;
        }
        stream_.async_read_some(
            boost::asio::buffer(idle_),
            [self = this->shared_from_this()](beast::error_code failed, size_t read) {
                self->idleBytes_ = read;
                self->OnNextRead(failed);
            });
    }
    void OnNextRead(const beast::error_code& failed) {
        const Clock::time_point now = Clock::now();
        if (failed || !Enter(State::Receiving, now)) {
            return Close();
        }
        ReadHeader(now);
    }

    // While its call is in flight, the connection reads on: a client that leaves (the end of
    // its stream, or an error) ends the connection at once, and its place is free, whatever the
    // call does; the call's answer then leads nowhere. What a client sends meanwhile (its next
    // request) is kept for after the answer.
    // It reads into the session's small buffer of its own, as an idle connection does, so that
    // a connection kept alive after its answer, while this read goes on, holds no read buffer.
    void WatchClient() {
        const size_t room = std::min(sizeof(idle_), buffer_.max_size() - buffer_.size());
        if (room == 0) {
            return;
        }
        watching_ = true;
        stream_.async_read_some(
            boost::asio::buffer(idle_, room),
            [self = this->shared_from_this()](beast::error_code failed, size_t read) {
                self->watching_ = false;
                if (self->afterWatch_ == &Self::OnNextRead) {
                    self->idleBytes_ = read;  // the next request's first bytes, as ReadNext's
                } else {
                    self->KeepIdleBytes(read);
                }
                self->Watched(failed);
            });
    }
    // The bytes read into idle_ join buffer_, for what reads on from there.
    void KeepIdleBytes(size_t read) {
        if (read != 0) {
            buffer_.commit(
                boost::asio::buffer_copy(buffer_.prepare(read), boost::asio::buffer(idle_, read)));
        }
    }
    // Reads into buffer_, at most room bytes, and goes on with then; while the read of
    // WatchClient's is pending, that one goes on with then instead (one read at a time).
    using Then = void (Self::*)(const beast::error_code&);
    void ReadMore(size_t room, Then then) {
        if (watching_) {
            afterWatch_ = then;
            return;
        }
        stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this(), then](
                                                           beast::error_code failed, size_t read) {
            self->buffer_.commit(read);
            ((*self).*then)(failed);
        });
    }
    void Watched(const beast::error_code& failed) {
        if (const Then then = std::exchange(afterWatch_, nullptr)) {
            return (this->*then)(failed);
        }
        if (!awaiting_) {
            return;  // the answer is on its way; what follows it sees the bytes read, or the end
        }
        if (failed) {
            Abandon();
            return Close();
        }
        WatchClient();
    }

    void ReadHeader(Clock::time_point now) {
        BeginRecord(now);
        ExpireReading(Limit().headerTime, now);
        headerBytes_ = 0;
        ParseHeader();
    }

    // The header is parsed from what is read here, as Beast's header read would: the parser
    // takes the whole header at once, or asks for more; the header limit is the parser's.
    void ParseHeader() {
        if (idleBytes_ != 0 && !ParseIdleBytes()) {
            return;
        }
        while (buffer_.size() != 0) {
            beast::error_code failed;
            const size_t used = parser_->put(buffer_.data(), failed);
            headerBytes_ += used;
            buffer_.consume(used);
            if (failed == http::error::need_more) {
                break;
            }
            if (failed || parser_->is_header_done()) {
                return OnHeader(failed);
            }
            if (used == 0) {
                break;
            }
        }
        const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
        if (room == 0) {
            return OnHeader(http::error::buffer_overflow);
        }
        ReadMore(room, &Self::OnHeaderRead);
    }
    // A header that came whole into idle_, as most do, is parsed there, with no copy and no read
    // buffer; what follows it (a body, the next request), or all of it when the header is not
    // whole yet, goes on in buffer_. False when the header is done with (OnHeader).
    bool ParseIdleBytes() {
        const size_t bytes = std::exchange(idleBytes_, 0);
        beast::error_code failed;
        const size_t used = parser_->put(boost::asio::buffer(idle_, bytes), failed);
        headerBytes_ += used;
        if (used < bytes) {
            buffer_.commit(boost::asio::buffer_copy(
                buffer_.prepare(bytes - used), boost::asio::buffer(idle_ + used, bytes - used)));
        }
        if (failed != http::error::need_more && (failed || parser_->is_header_done())) {
            OnHeader(failed);
            return false;
        }
        return true;
    }
    void OnHeaderRead(const beast::error_code& failed) {
        // Gone, cut off mid-header or out of time: there is no one to answer.
        if (failed) {
            return Close();
        }
        ParseHeader();
    }

    void OnHeader(const beast::error_code& failed) {
        firstHeaderBy_.reset();
        if (failed) {
            return Fail(failed);
        }
        NoteRequestLine();
        version_ = parser_->get().version();  // a refusal answers in the request's version
        if (const std::optional<std::string> ambiguous = Ambiguity(parser_->get())) {
            return Refuse(http::status::bad_request, *ambiguous);
        }
        if (const std::optional<std::string> unserved = ToOriginForm(parser_->get())) {
            return Refuse(http::status::bad_request, *unserved);
        }
        // Decided from the header alone, before any byte of the body is read.
        if (std::optional<Answer> refused = shared_.handler.Admit(parser_->get(), peer_)) {
            keepAlive_ = false;
            refused_ = true;
            return Write(std::move(*refused));
        }
        if (parser_->is_done()) {
            return Dispatch();
        }
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            // The client waits for leave to send its body: a status line alone, in the
            // request's version.
            ExpireAfter(Limit().writeTime);
            return boost::asio::async_write(
                stream_,
                boost::asio::buffer(version_ == 10 ? kContinue10 : kContinue11,
                                    sizeof(kContinue11) - 1),
                [self = this->shared_from_this()](beast::error_code failed, size_t) {
                    if (failed) {
                        return self->Close();
                    }
                    self->ReadBody();
                });
        }
        ReadBody();
    }

    void ReadBody() {
        ExpireAfter(Limit().bodyTime);
        parser_->TrailerRoom(TrailerRoom());
        parser_->eager(true);
        ParseBody();
    }

    // The body is read here rather than by Beast's read, so that what waits unparsed (a chunk
    // line, trailers) is checked against its limit after every read and never grows past it.
    void ParseBody() {
        while (buffer_.size() != 0 && !parser_->is_done()) {
            beast::error_code failed;
            buffer_.consume(parser_->put(buffer_.data(), failed));
            if (failed == http::error::need_more) {
                break;
            }
            if (failed) {
                return Fail(failed);
            }
        }
        if (parser_->is_done()) {
            return Dispatch();
        }
        const std::string_view pending(static_cast<const char*>(buffer_.data().data()),
                                       buffer_.size());
        if (const std::optional<ReadFailure> over =
                OverChunkLimits(pending, TrailerRoom(), Limit())) {
            return Refuse(over->status, over->why);
        }
        const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
        ReadMore(room, &Self::OnBodyRead);
    }
    void OnBodyRead(const beast::error_code& failed) {
        if (failed) {  // gone or out of time: there is no one to answer
            return Close();
        }
        ParseBody();
    }

    // What the header left of the header limit, for trailer fields.
    size_t TrailerRoom() const {
        return Limit().headerBytes > headerBytes_ ? Limit().headerBytes - headerBytes_ : 0;
    }

    void Fail(const beast::error_code& failed) {
        if (record_.method.empty()) {
            NoteRequestLine();  // as far as it was read
        }
        const ReadFailure failure = parser_->over() != RequestParser::Over::Nothing
                                        ? Overflow(parser_->over(), Limit())
                                        : Classify(failed, Limit());
        if (!failure.answer) {
            return Close();
        }
        Refuse(failure.status, failure.why);
    }

    void Refuse(http::status status, const std::string& why) {
        keepAlive_ = false;
        refused_ = true;
        Write(Answer{shared_.handler.Refuse(status, why), "refused: " + why});
    }

    void Dispatch() {
        if (!Enter(State::Busy, Clock::now())) {
            return Close();
        }
        ExpireNever();  // the handler may take its time; the client waits
        Request request = parser_->release();
        keepAlive_ = request.keep_alive() && !FramingEndsConnection(request);
        version_ = request.version();
        inFlight_ = true;
        const auto self = this->shared_from_this();
        auto route = std::make_shared<AnswerRoute<Self>>(self);
        route_ = route;
        // An answer given within Handle() is written as soon as Handle() returns, in this step;
        // one given later, or on another thread, comes back to this one's thread.
        handling_ = true;
        // One given later on this thread (a module's answer, read by the lane of this thread)
        // is written at once, once the route has let go: a step of its own would cost a round
        // of the loop that finds nothing.
        shared_.handler.Handle(std::move(request), peer_, [route](Answer answer) {
            std::shared_ptr<Self> here;
            route->Take([&answer, &here](std::shared_ptr<Self> self) {
                auto executor = self->Executor();
                const auto* own =
                    executor.template target<boost::asio::io_context::executor_type>();
                if (own != nullptr && own->running_in_this_thread()) {
                    if (self->handling_) {
                        self->answered_ = std::move(answer);
                    } else {
                        here = std::move(self);
                    }
                    return;
                }
                boost::asio::post(executor,
                                  [self = std::move(self), answer = std::move(answer)]() mutable {
                                      self->Write(std::move(answer));
                                  });
            });
            if (here) {
                here->Write(std::move(answer));
            }
        });
        handling_ = false;
        if (answered_) {
            Answer answer = std::move(*answered_);
            answered_.reset();
            return Write(std::move(answer));
        }
        awaiting_ = true;
        WatchClient();
    }

    void Write(Answer answer) {
        awaiting_ = false;
        const Clock::time_point now = Clock::now();
        if (!Enter(State::Sending, now)) {
            return Close();
        }
        inFlight_ = true;
        if (shared_.stopping) {
            keepAlive_ = false;  // the last answer of this connection
        }
        record_.note = std::move(answer.note);
        response_ = std::move(answer.response);
        response_.version(version_);
        // HTTP/1.1 keeps a connection alive without a Connection field: an answer without one
        // has nothing to change.
        if (!keepAlive_ || version_ < 11 ||
            response_.find(http::field::connection) != response_.end()) {
            response_.keep_alive(keepAlive_);
        }
        if constexpr (kTls) {
            // Browsers are to come back over HTTPS only.
            response_.set(http::field::strict_transport_security, kStrictTransport);
        }
        // Read once: a length made here leaves an answer that wasn't chunked as it was.
        const bool chunked = response_.chunked();
        if (!chunked && !response_.has_content_length()) {
            response_.prepare_payload();
        }
        ExpireAfter(Limit().writeTime, now);
        if constexpr (!kTls) {
            if (!chunked) {
                header_.clear();
                AppendAnswerHeader(header_, response_);
                return Send(0);
            }
        }
        // Header and body go out together: Beast's TLS stream gathers them into one write.
        serializer_.emplace(response_);
        http::async_write(
            stream_, *serializer_,
            [self = this->shared_from_this()](beast::error_code failed, size_t written) {
                self->Written(failed, written);
            });
    }

    // Plain TCP: the header and the body from byte sent on, in one send. The socket is
    // non-blocking: what it takes now is sent at once, without a round through the context; the
    // rest waits for room.
    void Send(size_t sent) {
        if constexpr (!kTls) {
            const size_t total = header_.size() + response_.body().size();
            beast::error_code failed;
            while (!failed && sent < total) {
                sent += stream_.write_some(Unsent(sent), failed);
            }
            if (!failed) {
                if (buffer_.size() == 0) {
                    return Written(failed, sent);
                }
                // A pipelined request follows: in a step of its own, so that a long run of them
                // doesn't stack up.
                return boost::asio::post(Executor(), [self = this->shared_from_this(), sent] {
                    self->Written(beast::error_code(), sent);
                });
            }
            if (failed != boost::asio::error::would_block &&
                failed != boost::asio::error::try_again) {
                return Written(failed, sent);
            }
            boost::asio::async_write(
                stream_, Unsent(sent),
                [self = this->shared_from_this(), sent](beast::error_code failed, size_t more) {
                    self->Written(failed, sent + more);
                });
        }
    }
    // What is left to send of the header and the body, from byte sent on.
    std::array<boost::asio::const_buffer, 2> Unsent(size_t sent) const {
        const std::string& body = response_.body();
        if (sent < header_.size()) {
            return {boost::asio::buffer(header_.data() + sent, header_.size() - sent),
                    boost::asio::buffer(body)};
        }
        sent -= header_.size();
        return {boost::asio::buffer(body.data() + sent, body.size() - sent),
                boost::asio::const_buffer()};
    }

    void Written(const beast::error_code& failed, size_t written) {
        serializer_.reset();
        if (failed) {
            Log(std::nullopt, written);
            return Close();
        }
        const Clock::time_point now = Clock::now();
        Log(response_.result_int(), written, now);
        response_ = Response();  // the answer sent is not held while the connection waits
        if (!keepAlive_) {
            return Linger();
        }
        const bool next = buffer_.size() != 0;  // pipelined
        if (!Enter(next ? State::Receiving : State::Idle, now)) {
            return Close();
        }
        ReadNext(now);
    }

    // Closing with unread bytes would reset the connection and could take the answer with it:
    // the rest of what the client sends is read and dropped for a short time first.
    void Linger() {
        if (!Enter(State::Idle, Clock::now())) {
            return Close();
        }
        ShutdownSend(stream_);
        ExpireAfter(Limit().lingerTime);
        Drain();
    }
    void Drain() {
        if (watching_) {  // the read that watched the client goes on as this one
            afterWatch_ = &Self::OnDrainRead;
            return;
        }
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                                 beast::error_code failed, size_t) {
            if (failed) {
                return self->Close();
            }
            self->Drain();
        });
    }
    void OnDrainRead(const beast::error_code& failed) {
        buffer_.consume(buffer_.size());
        if (failed) {
            return Close();
        }
        Drain();
    }

    void Close() {
        beast::error_code ignored;
        Lowest().close(ignored);
    }

    // The access line of a request begins when its first byte is there.
    // The record's texts keep their room from one request to the next.
    void BeginRecord(Clock::time_point now) {
        record_.start = std::chrono::system_clock::now();
        record_.client = peer_.client;
        if (record_.listener != peer_.listener) {
            record_.listener = peer_.listener;
        }
        record_.method.clear();
        record_.target.clear();
        record_.status.reset();
        record_.bytes = 0;
        record_.took = {};
        record_.note.clear();
        began_ = now;
        refused_ = false;
    }
    void NoteRequestLine() {
        const Request& header = parser_->get();
        record_.method.assign(header.method_string());
        record_.target.assign(header.target());
    }
    // Once per request: the status sent, or none when the answer didn't go out. Refusals are
    // logged within the rate limit of their client's address.
    void Log(std::optional<unsigned> status, size_t written, Clock::time_point now = Clock::now()) {
        inFlight_ = false;
        record_.status = status;
        record_.bytes = written;
        record_.took = now - began_;
        // Made in its thread's own text, which keeps its room from one line to the next: a
        // connection holds none of it while it waits.
        thread_local std::string line;
        line.clear();
        AppendAccessLine(line, record_);
        if (refused_) {
            LogRefused(peer_.client.address(), line);
        } else {
            LogLine(line);
        }
        // A long target or line is not held while the connection waits for its next request.
        for (std::string* text : {&record_.target, &line}) {
            if (text->capacity() > kKeptTextBytes) {
                std::string().swap(*text);
            }
        }
    }

    Stream stream_;
    Shared& shared_;
    Deadlines& deadlines_;  // of this connection's context
    const Peer peer_;
    AccessRecord record_;
    // What the record's target and the access line keep of their room between requests.
    static constexpr size_t kKeptTextBytes = 512;
    std::chrono::steady_clock::time_point began_;
    bool inFlight_ = false;  // a request was read whose answer is not sent yet
    bool refused_ = false;   // the answer refuses the request
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    size_t headerBytes_ = 0;  // of the request being read, for the trailers' share
    Response response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;  // while writing TLS
    std::string header_;     // while writing plain TCP: the answer's header
    bool handling_ = false;  // within the handler's Handle()
    bool awaiting_ = false;  // the call's answer is awaited (WatchClient)
    bool watching_ = false;  // a read of WatchClient's is pending
    // What the pending read of WatchClient's goes on as, once the answer has gone out.
    void (Session::*afterWatch_)(const beast::error_code&) = nullptr;
    std::optional<Answer> answered_;  // given within Handle(), to be written when it returns
    bool keepAlive_ = false;
    unsigned version_ = 11;
    std::optional<std::chrono::steady_clock::time_point> firstHeaderBy_;
    std::unique_ptr<ConnectionTable::Seat> seat_;
    // The first bytes of a request on an idle connection: a typical request header fits.
    static constexpr size_t kIdleRead = 1024;
    char idle_[kIdleRead];
    size_t idleBytes_ = 0;  // read into idle_ and not parsed yet
    // Stopping: this session's entry in shared_.sessions, and the route of the answer due.
    SessionList::Id id_ = 0;
    bool registered_ = false;
    std::weak_ptr<AnswerRoute<Self>> route_;
};

}  // namespace http_server
