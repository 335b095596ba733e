#include "tls/context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "files/start_file.h"

namespace ssl = boost::asio::ssl;

namespace {

// The TLS 1.2 suites: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, nothing with CBC.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";

void Wipe(std::string& secret) {
    if (!secret.empty()) {
        // Unlike a plain memset, this is not optimized away when the string isn't read again.
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}

// The reason of the latest OpenSSL error, or the Asio error's text.
std::string Reason(const boost::system::error_code& failed) {
    // The error is read before the queue is emptied; emptying it keeps an old error from being
    // taken for the reason of a later failure.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        return text;
    }
    return failed.message();
}

}  // namespace

TlsPair::TlsPair(TlsPair&& other) noexcept
    : certificatePem(std::move(other.certificatePem)), keyPem(std::move(other.keyPem)) {
    Wipe(other.keyPem);
}

TlsPair& TlsPair::operator=(TlsPair&& other) noexcept {
    // Without this check, assigning a pair to itself would wipe its key.
    if (this != &other) {
        // The old key goes first, since the assignment may free its buffer with the bytes still in
        // it.
        Wipe(keyPem);
        certificatePem = std::move(other.certificatePem);
        keyPem = std::move(other.keyPem);
        Wipe(other.keyPem);
    }
    return *this;
}

TlsPair::~TlsPair() {
    Wipe(keyPem);
}

bool ReadTlsFiles(const std::string& certificatePath, const std::string& keyPath, TlsPair& pair,
                  std::string& error) {
    // If the certificate can't be read, the key file is not opened and error tells of the
    // certificate.
    return ReadStartFile(certificatePath, "the TLS certificate file", false, pair.certificatePem,
                         error) &&
           ReadStartFile(keyPath, "the TLS key file", true, pair.keyPem, error);
}

std::optional<ssl::context> MakeServerContext(const TlsPair& pair, const std::string& where,
                                              std::string& error) {
    ssl::context context(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    // TLS 1.3, and TLS 1.2 with forward secrecy and authenticated encryption only.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(native, kGroups) != 1) {
        error = "cannot set up TLS: " + Reason({});
        return std::nullopt;
    }
    // The client's order of suites decides, as all of them are strong; no renegotiation.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                        SSL_OP_NO_RENEGOTIATION);
    // OpenSSL frees a connection's record buffers whenever they are empty, as they are while it
    // waits for its next request.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // An encrypted key fails to load instead of asking for a pass phrase on the terminal.
    context.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code failed;
    context.use_certificate_chain(
        boost::asio::buffer(pair.certificatePem.data(), pair.certificatePem.size()), failed);
    if (failed) {
        error = "cannot load the TLS certificate " + where + ": " + Reason(failed);
        return std::nullopt;
    }
    context.use_private_key(boost::asio::buffer(pair.keyPem.data(), pair.keyPem.size()),
                            ssl::context::pem, failed);
    // Loading the key also checks it against the certificate; Asio's error is OpenSSL's code.
    const auto code = static_cast<unsigned long>(failed.value());
    if (failed && failed.category() == boost::asio::error::get_ssl_category() &&
        ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        error = "the TLS key " + where + " does not belong to its certificate";
        return std::nullopt;
    }
    if (failed || SSL_CTX_check_private_key(native) != 1) {
        error = "cannot load the TLS key " + where + ": " + Reason(failed);
        return std::nullopt;
    }
    return context;
}

// Covers the first certificate in the PEM text, and returns "" if there is none that parses.
std::string Sha256Fingerprint(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        ERR_clear_error();
        return "";
    }
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for a colon, two digits and the NUL. Bytes 0x0A and 0xFF become "0A:FF"; the 32
        // bytes of SHA-256 make 95 characters.
        char pair[4];
        snprintf(pair, sizeof(pair), i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}
