// The host's TLS server side: a certificate and its key in PEM, and the server context made
// from them: TLS 1.3, and TLS 1.2 with ECDHE and AEAD suites only (AES-GCM, ChaCha20-Poly1305).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>

// A certificate (chain) and its private key, both PEM. The key is wiped when the pair goes.
struct TlsPair {
    TlsPair() = default;
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;
    TlsPair(TlsPair&& other) noexcept;
    TlsPair& operator=(TlsPair&& other) noexcept;
    ~TlsPair();

    std::string certificatePem;
    std::string keyPem;
};

// Reads --tls-cert and --tls-key: the key file is checked as a secret (a regular file that
// grants group and others nothing).
bool ReadTlsFiles(const std::string& certificatePath, const std::string& keyPath, TlsPair& pair,
                  std::string& error);

// The server context for pair, or nothing when the certificate or key doesn't load or they
// don't belong together. where names the pair's origin in errors.
std::optional<boost::asio::ssl::context> MakeServerContext(const TlsPair& pair,
                                                           const std::string& where,
                                                           std::string& error);

// The SHA-256 fingerprint of the first certificate in pem, as colon-separated hex pairs
// ("AB:01:..."), the form browsers show; "" when pem holds none.
std::string Sha256Fingerprint(const std::string& pem);
