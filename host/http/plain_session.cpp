// The sessions of plain HTTP connections.
#include "http/session_begin.h"
#include "http/session_start.h"

namespace http_server {

void StartPlainSession(boost::asio::ip::tcp::socket socket, Shared& shared, Deadlines& deadlines,
                       Peer peer) {
    Begin(std::move(socket), shared, deadlines, std::move(peer));
}

}  // namespace http_server
