// The HTTP server's connections over TLS: the steps of a session that differ from plain TCP.
// The TLS stream is over the bare socket: the session keeps its deadlines itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace http_server {

// Beast's TLS stream writes a sequence of buffers as one: an answer's header and body go out in
// one TLS write, and so in one send.
using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

template <class Then>
void Handshake(TlsStream& stream, Then then) {
    stream.async_handshake(boost::asio::ssl::stream_base::server, std::move(then));
}

// The answer's end is known from its length, so the TCP stream is shut without a TLS
// close_notify: that would have to be sent and waited on like any write.
inline void ShutdownSend(TlsStream& stream) {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream).shutdown(boost::asio::ip::tcp::socket::shutdown_send,
                                                    ignored);
}

}  // namespace http_server
