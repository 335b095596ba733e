// The sessions of HTTPS connections.
#include "http/session_begin.h"
#include "http/session_start.h"
#include "tls/stream.h"

namespace http_server {

void StartTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     Shared& shared, const IoThread& thread, Peer peer) {
    Begin(TlsStream(std::move(socket), tls), shared, thread, std::move(peer));
}

}  // namespace http_server
