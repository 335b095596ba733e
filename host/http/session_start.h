// Where an accepted connection becomes a session: plain TCP, or TLS over it when its listener
// has a TLS context. Each kind of session is built in a file of its own, since each builds the
// whole session over its stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string>

#include "http/handler.h"
#include "http/shared.h"

namespace http_server {

void StartSession(boost::asio::ip::tcp::socket socket, Shared& shared,
                  boost::asio::ssl::context* tls, const std::string& listener);

// In plain_session.cpp and tls_session.cpp.
void StartPlainSession(boost::beast::tcp_stream stream, Shared& shared, Peer peer);
void StartTlsSession(boost::beast::tcp_stream stream, boost::asio::ssl::context& tls,
                     Shared& shared, Peer peer);

}  // namespace http_server
