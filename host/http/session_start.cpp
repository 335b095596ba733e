#include "http/session_start.h"

#include "http/access_line.h"
#include "http/access_log.h"
#include "http/session_begin.h"

namespace http_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

void LogJoined(const Endpoint& client, const ConnectionTable::Joined& joined) {
    if (!joined.seat) {
        LogRefused(client.address(),
                   "refused a connection from " + DescribeEndpoint(client) + ": " + joined.why);
    }
    if (joined.evicted) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(joined.evicted->waited);
        LogRefused(joined.evicted->client.address(),
                   "closed the connection of " + DescribeEndpoint(joined.evicted->client) +
                       " to make room for a new one: it " + Describe(joined.evicted->state) +
                       " for " + std::to_string(waited.count()) + " ms");
    }
}

// Where an accepted connection gets its stream: plain TCP, or TLS over it when its listener has
// a TLS context.
void StartSession(tcp::socket socket, Shared& shared, const IoThread& thread,
                  net::ssl::context* tls, const std::string& listener) {
    beast::error_code failed;
    Peer peer;
    peer.client = socket.remote_endpoint(failed);
    if (failed) {  // gone already
        return;
    }
    peer.local = socket.local_endpoint(failed);
    peer.tls = tls != nullptr;
    peer.listener = listener;
    // Answers are small and written whole: no waiting for a delayed ACK.
    socket.set_option(tcp::no_delay(true), failed);
    if (tls != nullptr) {
        StartTlsSession(std::move(socket), *tls, shared, thread, std::move(peer));
    } else {
        // A plain session writes what the socket takes at once, and waits only for the rest.
        socket.non_blocking(true, failed);
        if (failed) {
            return;
        }
        StartPlainSession(std::move(socket), shared, thread, std::move(peer));
    }
}

}  // namespace http_server
