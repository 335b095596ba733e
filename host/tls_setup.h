// How the listener speaks, from the command line: HTTPS with the operator's certificate, HTTPS
// with the host's own self-signed one (any address but loopback), or plain HTTP (loopback, or
// off loopback when the operator turns TLS off on purpose).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>
#include <vector>

// The folder of the host's own certificate, under the platform root.
constexpr char kSelfSignedFolder[] = "etc/vexa/webapi-host-tls";

struct TlsOptions {
    std::string certificateFile;  // --tls-cert
    std::string keyFile;          // --tls-key
    bool insecureHttp = false;    // --insecure-http
};

struct TlsSetup {
    std::optional<boost::asio::ssl::context> context;  // none: plain HTTP
    std::vector<std::string> notes;                    // for the operator, at start
};

// Decides for a listener on listenName (loopback: every address it resolves to is loopback),
// with the own certificate kept under root. False with error when the options don't go
// together or a certificate or key can't be had.
bool SetUpTls(const TlsOptions& options, const std::string& listenName, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error);
// The same for several listeners that share one context: the own certificate names each of
// listenNames (loopback: every listener is on loopback).
bool SetUpTls(const TlsOptions& options, const std::vector<std::string>& listenNames, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error);
