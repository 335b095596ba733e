// The HTTP server's connections over TLS: OpenSSL reads and writes the connection's own
// non-blocking socket, and the stream waits on the socket when OpenSSL asks for it. So a
// connection holds no buffer of the stream's: only OpenSSL's record buffers, which it releases
// whenever they are empty (SSL_MODE_RELEASE_BUFFERS), as they are while the connection waits
// for its next request. The session keeps its deadlines itself, over the bare socket.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace http_server {

class TlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // The server's side of a TLS connection over socket.
    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    ~TlsStream();

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() { return socket_; }

    template <class Handler>
    void async_handshake(Handler handler) {
        Run([this] { return Handshake(); },
            [handler = std::move(handler)](const boost::system::error_code& failed,
                                           size_t) mutable { handler(failed); });
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler handler) {
        const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        Run([this, first] { return Read(first.data(), first.size()); }, std::move(handler));
    }

    // Several buffers (an answer's header and body) go out as one: gathered into one record.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler handler) {
        Run(
            [this, buffers] {
                std::string& gathered = Gathered();
                gathered.resize(boost::asio::buffer_size(buffers));
                boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
                return Write(gathered.data(), gathered.size());
            },
            std::move(handler));
    }

private:
    enum class Wait { None, Read, Write };
    // One try of an operation: bytes done, or what it waits for, or why it failed.
    struct Try {
        size_t done = 0;
        Wait wait = Wait::None;
        boost::system::error_code failed;
    };

    Try Handshake();
    Try Read(void* data, size_t size);
    Try Write(const void* data, size_t size);
    // OpenSSL's answer as a Try.
    Try Finish(int result, size_t done);
    // A thread's buffer for gathering a write (each try gathers it again, the same bytes).
    static std::string& Gathered();

    // Tries attempt until it is done, waiting on the socket between tries. The handler is never
    // called from within the call that starts the operation.
    template <class Attempt, class Handler>
    void Run(Attempt attempt, Handler handler, bool started = false) {
        const Try tried = attempt();
        if (tried.wait == Wait::None) {
            if (started) {
                return handler(tried.failed, tried.done);
            }
            return boost::asio::post(socket_.get_executor(),
                                     [handler = std::move(handler), tried]() mutable {
                                         handler(tried.failed, tried.done);
                                     });
        }
        socket_.async_wait(tried.wait == Wait::Read ? boost::asio::socket_base::wait_read
                                                    : boost::asio::socket_base::wait_write,
                           [this, attempt = std::move(attempt), handler = std::move(handler)](
                               const boost::system::error_code& failed) mutable {
                               if (failed) {
                                   return handler(failed, 0);
                               }
                               Run(std::move(attempt), std::move(handler), true);
                           });
    }

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
};

template <class Then>
void Handshake(TlsStream& stream, Then then) {
    stream.async_handshake(std::move(then));
}

// The answer's end is known from its length, so the TCP stream is shut without a TLS
// close_notify: that would have to be sent and waited on like any write.
inline void ShutdownSend(TlsStream& stream) {
    boost::system::error_code ignored;
    stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace http_server
