// The sessions of HTTPS connections.
#include "http/session_begin.h"
#include "http/session_start.h"
#include "tls/stream.h"

namespace http_server {

void StartTlsSession(boost::beast::tcp_stream stream, boost::asio::ssl::context& tls,
                     Shared& shared, Peer peer) {
    Begin(TlsStream(std::move(stream), tls), shared, std::move(peer));
}

}  // namespace http_server
