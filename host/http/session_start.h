// Where an accepted connection becomes a session: plain TCP, or TLS over it when its listener
// has a TLS context. Each kind of session is built in a file of its own, since each builds the
// whole session over its stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

#include "http/handler.h"
#include "http/io_thread.h"
#include "http/shared.h"

namespace http_server {

// On the accepting thread, for a socket of the context of the I/O thread given.
void StartSession(boost::asio::ip::tcp::socket socket, Shared& shared, const IoThread& thread,
                  boost::asio::ssl::context* tls, const std::string& listener);

// In plain_session.cpp and tls_session.cpp.
void StartPlainSession(boost::asio::ip::tcp::socket socket, Shared& shared, const IoThread& thread,
                       Peer peer);
void StartTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     Shared& shared, const IoThread& thread, Peer peer);

}  // namespace http_server
