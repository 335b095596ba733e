// The sessions of plain HTTP connections.
#include "http/session_begin.h"
#include "http/session_start.h"

namespace http_server {

void StartPlainSession(boost::beast::tcp_stream stream, Shared& shared, Peer peer) {
    Begin(std::move(stream), shared, std::move(peer));
}

}  // namespace http_server
