/*
 * Turns each OpenSSL call on a connection into a Try: bytes done, a direction to wait for, or an
 * error. Handshake, Read and Write make one attempt without blocking and pass the result through
 * Finish. The header's Run repeats the attempt once the socket is ready, so an operation may pass
 * through here several times before its handler runs.
 */
#include "tls/stream.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>

namespace http_server {

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    // Without non-blocking mode, an OpenSSL call would hold the thread instead of answering
    // WANT_READ or WANT_WRITE.
    boost::system::error_code failed;
    socket_.non_blocking(true, failed);
    if (ssl_ == nullptr || failed || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        ERR_clear_error();
        socket_.close(failed);  // every operation fails on it
        return;
    }
    SSL_set_accept_state(ssl_);
    // A whole record, or several, in one read of the socket; a write returns once a record is
    // sent, and its retry may gather its bytes anew.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Move only while no operation is pending: Run's wait handlers keep the old this. The source is
// left with a null ssl_, so its destructor frees nothing.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsStream::~TlsStream() {
    SSL_free(ssl_);  // the socket is the stream's own: OpenSSL doesn't close it
}

// Sharing per thread works because the bytes are needed only within one try, never across a wait.
std::string& TlsStream::Gathered() {
    thread_local std::string gathered;
    return gathered;
}

TlsStream::Try TlsStream::Handshake() {
    if (!socket_.is_open() ||
        ssl_ == nullptr) {  // closed under it: its descriptor may be another's
        return {0, Wait::None, boost::asio::error::bad_descriptor};
    }
    // SSL_get_error also consults the thread's error queue, where another connection's leftover
    // could make a mere wait look like a failure.
    ERR_clear_error();
    return Finish(SSL_do_handshake(ssl_), 0);
}

TlsStream::Try TlsStream::Read(void* data, size_t size) {
    if (!socket_.is_open() || ssl_ == nullptr) {
        return {0, Wait::None, boost::asio::error::bad_descriptor};
    }
    if (size == 0) {
        return {};
    }
    ERR_clear_error();
    size_t read = 0;
    const int result = SSL_read_ex(ssl_, data, size, &read);
    return Finish(result, read);
}

TlsStream::Try TlsStream::Write(const void* data, size_t size) {
    if (!socket_.is_open() || ssl_ == nullptr) {
        return {0, Wait::None, boost::asio::error::bad_descriptor};
    }
    if (size == 0) {
        return {};
    }
    ERR_clear_error();
    size_t written = 0;
    // May take only part: of 40000 bytes, a first record carries at most 16384, and the caller
    // sends the rest.
    const int result = SSL_write_ex(ssl_, data, size, &written);
    return Finish(result, written);
}

TlsStream::Try TlsStream::Finish(int result, size_t done) {
    if (result > 0) {
        return {done, Wait::None, {}};
    }
    const int error = SSL_get_error(ssl_, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return {0, Wait::Read, {}};
        case SSL_ERROR_WANT_WRITE:
            return {0, Wait::Write, {}};
        case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
            return {0, Wait::None, boost::asio::error::eof};
        case SSL_ERROR_SYSCALL: {
            // Saved first, since later calls may change errno.
            const int code = errno;
            ERR_clear_error();
            if (code == 0) {
                return {0, Wait::None, boost::asio::error::eof};
            }
            return {0, Wait::None,
                    boost::system::error_code(code, boost::system::system_category())};
        }
        default: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            return {0, Wait::None,
                    boost::system::error_code(static_cast<int>(code),
                                              boost::asio::error::get_ssl_category())};
        }
    }
}

}  // namespace http_server
