// How the listener speaks, from the command line: HTTPS with the operator's certificate, HTTPS
// with the host's own self-signed one (any address but loopback), or plain HTTP (loopback, or
// off loopback when the operator turns TLS off on purpose).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/machine_names.h"
#include "tls/served_certificate.h"

// The folder of the host's own certificate, under the platform root.
constexpr char kSelfSignedFolder[] = "etc/vexa/webapi-host-tls";

struct TlsOptions {
    std::string certificateFile;  // --tls-cert
    std::string keyFile;          // --tls-key
    bool insecureHttp = false;    // --insecure-http
};

struct TlsSetup {
    std::optional<boost::asio::ssl::context> context;  // none: plain HTTP
    std::shared_ptr<ServedCertificate> certificate;    // what its handshakes get
    std::vector<std::string> notes;                    // for the operator, at start
};

// Decides for the listeners on listenNames, which share one context (loopback: every address
// they resolve to is loopback), with the own certificate kept under root: it names each of
// them. machine: for a wildcard listener, the names that the own certificate names and follows
// while serving (else none). False with error when the options don't go together or a
// certificate or key can't be had.
bool SetUpTls(const TlsOptions& options, const std::vector<std::string>& listenNames, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error,
              std::shared_ptr<MachineNames> machine = nullptr);

// For SIGHUP, from any thread while serving: reads the operator's certificate and key files
// again (the own certificate: renews it when the machine's names grew). New handshakes take
// the new pair; on error the pair served until now stays. note says what was done. A setup
// without TLS has nothing to read: true, with no note.
bool RereadTlsCertificate(TlsSetup& setup, std::string& note, std::string& error);
