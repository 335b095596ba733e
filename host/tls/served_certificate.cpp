/*
 * Holds the TLS pair that handshakes get and swaps it while connections are served. Use parses a
 * pair into a new Loaded and publishes it; the callback that Attach installs fetches the latest
 * one through ForHandshake, which first lets Follow compare the machine's names with the
 * certificate's and call Renew if some are new. Reread starts the same paths on demand. The mutex
 * guards loaded_ and followed_, and a published Loaded is replaced whole, never changed. Use has
 * to succeed once before handshakes can, since without a Loaded the callback refuses them.
 */
#include "tls/served_certificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "service/log.h"
#include "tls/openssl_handles.h"
#include "tls/self_signed.h"

namespace {

// Frees the certificates as well as the stack, because the chain owns what was pushed onto it.
void FreeChain(STACK_OF(X509) * chain) {
    sk_X509_pop_free(chain, X509_free);
}
using Chain = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), FreeChain>>;

std::string Lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An address as CertificateForm gives it; "" for one that a certificate needn't name.
std::string AddressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET6) {
        const auto* v6 = static_cast<const in6_addr*>(bytes);
        if (IN6_IS_ADDR_LINKLOCAL(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) {
            return "";
        }
        if (IN6_IS_ADDR_V4MAPPED(v6)) {
            return AddressText(AF_INET, v6->s6_addr + 12);
        }
    }
    return inet_ntop(family, bytes, text, sizeof(text)) != nullptr ? text : "";
}

// The subject alternative names of certificate: DNS names in lower case, addresses as text.
std::set<std::string> NamesOf(X509* certificate) {
    std::set<std::string> names;
    // A certificate without this extension gives null and so an empty set, against which every
    // name of the machine counts as new.
    Names alternatives(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (entry->type == GEN_DNS) {
            names.insert(Lower(std::string(reinterpret_cast<const char*>(entry->d.dNSName->data),
                                           static_cast<size_t>(entry->d.dNSName->length))));
        } else if (entry->type == GEN_IPADD &&
                   (entry->d.iPAddress->length == 4 || entry->d.iPAddress->length == 16)) {
            names.insert(AddressText(entry->d.iPAddress->length == 4 ? AF_INET : AF_INET6,
                                     entry->d.iPAddress->data));
        }
    }
    return names;
}

// Takes the newest error, then empties the thread's queue, so that a stale entry can't be reported
// as the cause of a later failure.
std::string Reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    char text[256] = "unknown reason";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof(text));
    }
    return text;
}

}  // namespace

// Handshakes on several threads may share one Loaded, and the last shared_ptr to go frees it.
// names is taken from the certificate itself, for Follow to compare with.
struct ServedCertificate::Loaded {
    TlsPair pair;
    Certificate certificate;
    Chain chain;
    Key key;
    std::set<std::string> names;
};

// Leaves machine_ null, so Follow never renews an operator's certificate.
ServedCertificate::ServedCertificate(std::string certificateFile, std::string keyFile)
    : certificateFile_(std::move(certificateFile)), keyFile_(std::move(keyFile)) {}

// Leaves certificateFile_ empty, which is how Reread tells the host's own pair from an operator's.
ServedCertificate::ServedCertificate(std::string folder, std::shared_ptr<MachineNames> machine)
    : folder_(std::move(folder)), machine_(std::move(machine)) {}

ServedCertificate::~ServedCertificate() = default;

// Everything is parsed and checked before the lock is taken, so handshakes wait only for the
// pointer swap and a failure leaves loaded_ untouched.
bool ServedCertificate::Use(const TlsPair& pair, const std::string& where, std::string& error) {
    auto loaded = std::make_shared<Loaded>();
    Bio in(
        BIO_new_mem_buf(pair.certificatePem.data(), static_cast<int>(pair.certificatePem.size())));
    Bio keyIn(BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size())));
    if (in) {
        // The first certificate in the PEM is the server's own; those after it become the chain,
        // in file order.
        loaded->certificate.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        loaded->chain.reset(sk_X509_new_null());
        while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
            // A successful push hands next over to the stack, so it is freed here only when it
            // wasn't pushed.
            if (!loaded->chain || sk_X509_push(loaded->chain.get(), next) == 0) {
                X509_free(next);
            }
        }
        ERR_clear_error();  // the end of the file
    }
    if (keyIn) {
        loaded->key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    }
    if (!loaded->certificate || !loaded->chain) {
        error = "cannot load the TLS certificate " + where + ": " + Reason();
        return false;
    }
    if (!loaded->key) {
        error = "cannot load the TLS key " + where + ": " + Reason();
        return false;
    }
    if (X509_check_private_key(loaded->certificate.get(), loaded->key.get()) != 1) {
        ERR_clear_error();
        error = "the TLS key " + where + " does not belong to its certificate";
        return false;
    }
    loaded->names = NamesOf(loaded->certificate.get());
    loaded->pair.certificatePem = pair.certificatePem;
    loaded->pair.keyPem = pair.keyPem;
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = std::move(loaded);
    return true;
}

void ServedCertificate::Attach(boost::asio::ssl::context& context) {
    SSL_CTX_set_cert_cb(context.native_handle(), &ServedCertificate::OnHandshake, this);
}

int ServedCertificate::OnHandshake(SSL* ssl, void* self) {
    // This local reference keeps the pair alive until OpenSSL has taken its own, even if another
    // thread swaps loaded_ meanwhile. The 1 passed last lets the pair override one already set on
    // the SSL; returning 0 ends the handshake with an error.
    const std::shared_ptr<const Loaded> loaded =
        static_cast<ServedCertificate*>(self)->ForHandshake();
    // The SSL takes references of its own, so a later swap doesn't pull them away.
    return loaded && SSL_use_cert_and_key(ssl, loaded->certificate.get(), loaded->key.get(),
                                          loaded->chain.get(), 1) == 1
               ? 1
               : 0;
}

std::shared_ptr<const ServedCertificate::Loaded> ServedCertificate::ForHandshake() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    // A failed renewal is only logged, and the handshake goes on with the certificate it would
    // have had.
    if (!Follow(error)) {
        LogError("%s", error.c_str());  // the pair before stays
    }
    return loaded_;
}

bool ServedCertificate::Follow(std::string& error) {
    if (!machine_ || !loaded_) {
        return true;
    }
    // Looked at again only when the machine's names changed since the last look.
    const std::shared_ptr<const MachineNames::Set> current = machine_->Current();
    // Comparing pointers is enough, as Current returns the same object until it reads the
    // interfaces again. followed_ keeps the old set alive, so a new one can't turn up at its
    // address.
    if (current == followed_) {
        return true;
    }
    // Noted before renewing, so a renewal that fails isn't tried again at every handshake, only
    // after the next new set or a Reread.
    followed_ = current;
    const std::vector<std::string> now = CertificateForm(*current);
    const std::set<std::string> names(now.begin(), now.end());
    const bool grew = std::any_of(names.begin(), names.end(), [this](const std::string& name) {
        return loaded_->names.count(name) == 0;
    });
    return !grew || Renew(names, error);
}

bool ServedCertificate::Renew(const std::set<std::string>& names, std::string& error) {
    CertificateNames wanted;
    wanted.required.assign(names.begin(), names.end());
    TlsPair renewed;
    if (!RenewSelfSigned(folder_, loaded_->pair, wanted, kSelfSignedDays, renewed, error)) {
        return false;
    }
    auto loaded = std::make_shared<Loaded>();
    Bio in(BIO_new_mem_buf(renewed.certificatePem.data(),
                           static_cast<int>(renewed.certificatePem.size())));
    loaded->certificate.reset(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    // Stays empty, as a self-signed certificate has no issuers to send along.
    loaded->chain.reset(sk_X509_new_null());
    if (!loaded->certificate || !loaded->chain) {
        error = "cannot load the renewed TLS certificate: " + Reason();
        return false;
    }
    // Old and new Loaded each free the key when they go, so the new one needs a reference of its
    // own.
    EVP_PKEY_up_ref(loaded_->key.get());
    loaded->key.reset(loaded_->key.get());
    loaded->names = NamesOf(loaded->certificate.get());
    loaded->pair = std::move(renewed);
    loaded_ = std::move(loaded);
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    LogInfo(
        "renewed the self-signed TLS certificate %s/cert.pem with the same key for %s; SHA-256 "
        "fingerprint %s",
        folder_.c_str(), list.c_str(), Sha256Fingerprint(loaded_->pair.certificatePem).c_str());
    return true;
}

bool ServedCertificate::Reread(std::string& note, std::string& error) {
    if (certificateFile_.empty()) {
        // The own pair: renewed now if the machine's names grew since the last handshake.
        std::lock_guard<std::mutex> lock(mutex_);
        // Forgetting the last set makes Follow compare names even if the set is unchanged, which
        // also retries a renewal that failed earlier.
        followed_.reset();
        if (!Follow(error)) {
            return false;
        }
        note = "the self-signed TLS certificate " + folder_ + "/cert.pem names this machine";
        return true;
    }
    TlsPair pair;
    // No lock is held here, because Use takes mutex_ itself and the mutex isn't recursive.
    if (!ReadTlsFiles(certificateFile_, keyFile_, pair, error) ||
        !Use(pair, certificateFile_, error)) {
        error += "; the TLS certificate served until now stays";
        return false;
    }
    note = "read the TLS certificate " + certificateFile_ + " again, SHA-256 fingerprint " +
           Sha256Fingerprint(pair.certificatePem);
    return true;
}

std::string ServedCertificate::CertificatePem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied while the lock is held, so a swap can't affect the caller's text; "" until a pair has
    // been loaded.
    return loaded_ ? loaded_->pair.certificatePem : "";
}
