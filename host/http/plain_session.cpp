// The sessions of plain HTTP connections.
#include "http/session_begin.h"
#include "http/session_start.h"

namespace http_server {

void StartPlainSession(boost::asio::ip::tcp::socket socket, Shared& shared, const IoThread& thread,
                       Peer peer) {
    Begin(std::move(socket), shared, thread, std::move(peer));
}

}  // namespace http_server
