// What the HTTP server hands to the one who answers its requests, and what it gets back: the
// request, the peer, the answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <optional>
#include <string>

namespace http_server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Endpoint = boost::asio::ip::tcp::endpoint;

// What the server knows of a connection, for the handler's decisions and the access line.
struct Peer {
    Endpoint client;       // the client's address and port
    Endpoint local;        // the address and port that the connection arrived on
    bool tls = false;      // the connection speaks TLS
    std::string listener;  // the listener as the operator named it, e.g. "0.0.0.0:8443"
};

// An answer, with a short note for the access line (e.g. "VEXA.Core.Network.IPv6Tunnel get ok").
struct Answer {
    Response response;
    std::string note;
};

class RequestHandler {
public:
    using Done = std::function<void(Answer)>;
    virtual ~RequestHandler() = default;
    // On an I/O thread, once the request header is read: before any byte of the body is read
    // and before 100 Continue is sent. An answer here refuses the request: it is sent and the
    // connection ends. Trailer fields are never seen here.
    virtual std::optional<Answer> Admit(const Request& header, const Peer& peer) = 0;
    // The whole request, admitted. done is called once, on any thread. Called within Handle(),
    // on the I/O thread that called it, done hands nothing over: the answer is written as soon
    // as Handle() returns, in the same step. Called later or elsewhere, it comes back to the
    // connection's I/O thread.
    virtual void Handle(Request&& request, const Peer& peer, Done done) = 0;
    // The answer to a request that the server refuses itself (400, 413, 431).
    virtual Response Refuse(http::status status, const std::string& why) = 0;
};

}  // namespace http_server
