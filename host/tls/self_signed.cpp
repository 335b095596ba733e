/*
 * Builds certificates signed with their own P-256 key and keeps the pair on disk between starts.
 * KeepSelfSigned opens the folder, reads what is there and lets Unfit decide whether it can be
 * served again; if not, it makes a new pair and writes both files. RenewSelfSigned loads the key
 * already in use and replaces only the certificate. Both end in SignWith, which has Describe fill
 * in the fields before it signs. Both write through WriteKept, relative to the descriptor that
 * PrepareFolder checked, so the files land in that folder even if its path changes meanwhile.
 */
#include "tls/self_signed.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "files/start_file.h"
#include "files/write_all.h"
#include "paths.h"
#include "root.h"
#include "tls/openssl_handles.h"

namespace {

constexpr char kCertificateFile[] = "cert.pem";
constexpr char kKeyFile[] = "key.pem";
constexpr char kCurve[] = "P-256";
// Serial numbers are random, so no counter has to be stored for a renewal under the same issuer
// name to get a different one.
constexpr int kSerialBytes = 16;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;

using Extension =
    std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using Octets =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Takes the newest entry of this thread's OpenSSL error queue and then empties the queue, so call
// it right after the failure, and once.
std::string OpenSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown reason";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The BIO reads text in place, without a copy, so text must outlive it: never pass a temporary
// string.
Bio ReadBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// data points into the BIO's own buffer, which goes when the BIO is freed, hence the copy into a
// string.
std::string Written(BIO* out) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The subject alternative names of every entry of names.
Names AlternativeNames(const CertificateNames& names) {
    // Owns each entry once it is pushed. Until then an early return has to free the entry by hand;
    // returning null also frees those pushed before.
    Names all(sk_GENERAL_NAME_new_null());
    for (const std::vector<std::string>* list : {&names.required, &names.extra}) {
        for (const std::string& name : *list) {
            GENERAL_NAME* entry = GENERAL_NAME_new();
            if (entry == nullptr) {
                return nullptr;
            }
            if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str())) {
                GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
            } else {
                // A failed parse is an answer here, not an error, and must not show up as the
                // reason for a later failure.
                ERR_clear_error();
                ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
                if (dns == nullptr || ASN1_STRING_set(dns, name.data(), name.size()) != 1) {
                    ASN1_IA5STRING_free(dns);
                    GENERAL_NAME_free(entry);
                    return nullptr;
                }
                GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
            }
            if (sk_GENERAL_NAME_push(all.get(), entry) == 0) {
                GENERAL_NAME_free(entry);
                return nullptr;
            }
        }
    }
    return all;
}

// Fills the certificate's fields and extensions for names; true when all went in.
bool Describe(X509* certificate, EVP_PKEY* key, const CertificateNames& names, int days) {
    unsigned char serial[kSerialBytes];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
        return false;
    }
    // Clearing the top bit keeps the number from reading as negative, and setting the lowest bit
    // keeps the first byte from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f. The number thus
    // always takes 16 bytes.
    serial[0] = (serial[0] & 0x7f) | 0x01;  // positive, and of full length
    Number serialNumber(BN_bin2bn(serial, sizeof(serial), nullptr));
    // The first required name, else the first extra one, else a fixed text, so that the subject is
    // never empty.
    const std::string commonName = !names.required.empty() ? names.required.front()
                                   : !names.extra.empty()  ? names.extra.front()
                                                           : "webapi-host";
    // This is the certificate's own name object, not a copy: adding the CN changes the
    // certificate, and subject must not be freed. The CN goes in before the name is copied as the
    // issuer, since a self-signed certificate needs the two to be equal.
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!serialNumber || X509_set_version(certificate, X509_VERSION_3) != 1 ||
        BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate)) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate), days, 0, nullptr) == nullptr ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate, subject) != 1 || X509_set_pubkey(certificate, key) != 1) {
        return false;
    }
    // Fixed texts only; the names go in as structures, never through a configuration text.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject. The subject key identifier below is a hash of
    // its public key, so X509_set_pubkey has to come before this.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // CA:FALSE keeps the certificate from vouching for others, digitalSignature is what an ECDSA
    // key does in an ECDHE handshake, and serverAuth limits it to servers.
    const std::pair<int, const char*> fixed[] = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
    };
    for (const auto& [nid, value] : fixed) {
        // X509_add_ext stores a copy, so extension still frees its own object in each round.
        Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
            return false;
        }
    }
    Names alternatives = AlternativeNames(names);
    return alternatives && X509_add1_ext_i2d(certificate, NID_subject_alt_name, alternatives.get(),
                                             0, X509V3_ADD_DEFAULT) == 1;
}

// Whether certificate has name among its subject alternative names.
bool Covers(X509* certificate, const std::string& name) {
    // Decodes a new list, which the handle must free. Null, as for a certificate without the
    // extension, means that no name is covered.
    Names alternatives(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!alternatives) {
        return false;
    }
    // Addresses are compared as bytes, so ::1 and 0:0:0:0:0:0:0:1 are equal. Whether name parses
    // also picks the kind of entry to look at: address entries for an address, DNS entries
    // otherwise. DNS names must match whole, apart from case; a *.example.com entry doesn't cover
    // nas.example.com.
    Octets address(a2i_IPADDRESS(name.c_str()));
    ERR_clear_error();
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (address && entry->type == GEN_IPADD &&
            ASN1_OCTET_STRING_cmp(entry->d.iPAddress, address.get()) == 0) {
            return true;
        }
        if (!address && entry->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            if (static_cast<size_t>(dns->length) == name.size() &&
                strncasecmp(reinterpret_cast<const char*>(dns->data), name.data(), name.size()) ==
                    0) {
                return true;
            }
        }
    }
    return false;
}

// Why the kept pair can't be used for names any more, or "" when it can.
std::string Unfit(const TlsPair& pair, const CertificateNames& names) {
    Bio certificateIn = ReadBio(pair.certificatePem);
    Bio keyIn = ReadBio(pair.keyPem);
    Certificate certificate(certificateIn
                                ? PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    Key key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    std::string reason;
    // The first failing test gives the reason, and the order matters: the later tests use the
    // certificate and the key that the first two found loaded.
    if (!certificate) {
        reason = "the kept certificate does not load";
    } else if (!key) {
        reason = "the kept key does not load";
    } else if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        reason = "the kept key does not belong to the kept certificate";
    } else if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0 ||
               X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
        // X509_cmp_current_time is negative for a past time, positive for a future one and 0 for
        // one it can't read. The two tests therefore refuse a start still to come, an end gone by
        // and an unreadable date.
        reason = "the kept certificate is not valid now";
    } else {
        // Extra names aren't looked for, so a change among them alone doesn't cost clients the key
        // they know.
        for (const std::string& name : names.required) {
            if (!Covers(certificate.get(), name)) {
                reason = "the kept certificate does not name " + name;
                break;
            }
        }
    }
    // Failed loads leave entries in the error queue; a later OpenSslReason would report them as
    // its own.
    ERR_clear_error();
    return reason;
}

// The folder of the kept pair, made when missing (with its parents, mode 0700), and opened, all
// without following a symbolic link below the platform root (or, for a folder elsewhere, below
// its parent); only its owner may enter it.
vexa_platform::Fd PrepareFolder(const std::string& folder, std::string& error) {
    using vexa_platform::Fd;
    const std::string root = vexa_platform::RootFolder();
    // The closing slash keeps a sibling from passing as a folder below: with root /srv/app,
    // /srv/app/tls gives the relative path tls, but /srv/app2/tls doesn't match and is opened from
    // its parent. The root folder itself doesn't count as below either.
    const std::string prefix = root == "/" ? root : root + "/";
    const bool belowRoot =
        folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0;
    const std::filesystem::path path(folder);
    const std::string relative =
        belowRoot ? folder.substr(prefix.size()) : path.filename().string();
    const Fd base = belowRoot
                        ? vexa_platform::OpenRoot(true)
                        : Fd(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd opened = base.IsOpen() ? vexa_platform::OpenFolderBelow(base.Get(), relative, true) : Fd();
    struct stat info;
    // Saved before lstat, which may overwrite errno. That lstat only picks the clearer message;
    // the folder is refused either way.
    const int failed = errno;
    if (!opened.IsOpen() && lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        error = "the TLS folder " + folder + " is a symbolic link";
    } else if (!opened.IsOpen()) {
        error = "cannot make the TLS folder " + folder + ": " + strerror(failed) +
                (failed == ELOOP || failed == ENOTDIR
                     ? " (a symbolic link, or a file, where a folder should be)"
                     : "");
    } else if (fstat(opened.Get(), &info) != 0) {
        error = "cannot read the TLS folder " + folder + ": " + strerror(errno);
    } else if ((info.st_mode & 077) != 0) {
        // Any bit for group or others is enough: 0750 & 077 leaves 050 and is refused, 0700 leaves
        // 0. The mode is reported, not changed.
        error = "the TLS folder " + folder + " has mode " + ModeText(info.st_mode) +
                ": group and others must not have access to it (chmod 700)";
    } else {
        return opened;
    }
    return Fd();
}

// Replaces name in the open folder (shown as folder) with content: written to a fresh file,
// flushed, renamed; never through a link.
bool WriteKept(int at, const std::string& folder, const char* name, const std::string& content,
               mode_t mode, std::string& error) {
    const std::string path = folder + "/" + name;
    const std::string fresh = std::string(name) + ".new";
    // A fresh file left by an interrupted run would make O_EXCL below fail. Usually there is none,
    // so the result doesn't matter.
    unlinkat(at, fresh.c_str(), 0);
    const int fd =
        openat(at, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + folder + "/" + fresh + ": " + strerror(errno);
        return false;
    }
    // fchmod sets the exact mode, since the umask may have taken bits away at creation. fsync
    // comes before the rename, so that after a crash the final name can't stand for a file whose
    // content never reached the disk.
    const bool written = WriteAll(fd, content) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // close may change errno, so the cause of a failed write is kept here; a failed rename reports
    // its own errno.
    const int written_errno = errno;
    close(fd);
    // The rename replaces the old file in one step: a reader finds the old content or the new,
    // never a part. When anything fails, the old file stays and the fresh one is removed.
    if (!written || renameat(at, fresh.c_str(), at, name) != 0) {
        error = "cannot write " + path + ": " + strerror(written ? errno : written_errno);
        unlinkat(at, fresh.c_str(), 0);
        return false;
    }
    return true;
}

// lstat doesn't follow links, so a link counts as existing even when its target is gone. Any
// failure of the call counts as absence.
bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A certificate for names signed by key, in pair (with key's PEM).
bool SignWith(Key key, const CertificateNames& names, int days, TlsPair& pair, std::string& error) {
    Certificate certificate(X509_new());
    Bio certificateOut(BIO_new(BIO_s_mem()));
    // The private key's PEM passes through a secure-memory BIO, which clears its buffer when
    // freed.
    Bio keyOut(BIO_new(BIO_s_secmem()));
    // The order is fixed: Describe must finish before X509_sign, since the signature covers every
    // field, and the PEM is written from the signed certificate. X509_sign returns the signature's
    // length, so 0 is its failure. The key is written without encryption; the file mode is what
    // guards it. pair is touched only once all of this has worked.
    if (!key || !certificate || !certificateOut || !keyOut ||
        !Describe(certificate.get(), key.get(), names, days) ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0 ||
        PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        error = "cannot make a self-signed TLS certificate: " + OpenSslReason();
        return false;
    }
    pair.certificatePem = Written(certificateOut.get());
    pair.keyPem = Written(keyOut.get());
    return true;
}

}  // namespace

// A failed key generation gives a null Key, which SignWith reports like its other failures.
bool MakeSelfSigned(const CertificateNames& names, int days, TlsPair& pair, std::string& error) {
    return SignWith(Key(EVP_EC_gen(kCurve)), names, days, pair, error);
}

bool RenewSelfSigned(const std::string& folder, const TlsPair& kept, const CertificateNames& names,
                     int days, TlsPair& renewed, std::string& error) {
    // The key is loaded before the folder is touched, so a bad one leaves the disk as it was.
    Bio keyIn = ReadBio(kept.keyPem);
    Key key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = "cannot renew the self-signed TLS certificate: its key does not load: " +
                OpenSslReason();
        return false;
    }
    // The certificate is signed in memory first and written last. If the write fails, renewed is
    // already filled but the call returns false, so callers must go by the result.
    const vexa_platform::Fd opened = PrepareFolder(folder, error);
    if (!opened.IsOpen() || !SignWith(std::move(key), names, days, renewed, error) ||
        !WriteKept(opened.Get(), folder, kCertificateFile, renewed.certificatePem, kCertificateMode,
                   error)) {
        return false;
    }
    // WriteKept flushed the file's content; flushing the folder makes the rename last through a
    // power loss too.
    fsync(opened.Get());
    return true;
}

bool KeepSelfSigned(const std::string& folder, const CertificateNames& names, TlsPair& pair,
                    std::string& note, std::string& error) {
    const vexa_platform::Fd opened = PrepareFolder(folder, error);
    if (!opened.IsOpen()) {
        return false;
    }
    const std::string certificatePath = folder + "/" + kCertificateFile;
    const std::string keyPath = folder + "/" + kKeyFile;
    const bool haveKey = Exists(keyPath);
    const bool haveCertificate = Exists(certificatePath);
    // Starts as the reason for the cases where nothing can be read: one file without the other, or
    // neither. With both there, Unfit's answer replaces it.
    std::string reason =
        haveKey || haveCertificate ? "the kept pair was incomplete" : "there was none";
    if (haveKey && haveCertificate) {
        // A key that others could read is refused, not replaced: it may have been seen.
        if (!ReadTlsFiles(certificatePath, keyPath, pair, error)) {
            return false;
        }
        // An unfit pair isn't an error: it is replaced below, key included, and the reason goes
        // into note.
        reason = Unfit(pair, names);
        if (reason.empty()) {
            note = "using the self-signed TLS certificate " + certificatePath;
            return true;
        }
    }
    TlsPair made;
    // The key is written first. If the run stops between the two writes, the next start finds the
    // new key with no certificate or with one it doesn't match, and makes a new pair instead of
    // serving a mixed one.
    if (!MakeSelfSigned(names, kSelfSignedDays, made, error) ||
        !WriteKept(opened.Get(), folder, kKeyFile, made.keyPem, kKeyMode, error) ||
        !WriteKept(opened.Get(), folder, kCertificateFile, made.certificatePem, kCertificateMode,
                   error)) {
        return false;
    }
    fsync(opened.Get());
    // pair gets the new values only when both files are in place, so what is served is also what
    // the next start will read.
    pair = std::move(made);
    note = "made a new self-signed TLS certificate " + certificatePath + " (" + reason + ")";
    return true;
}
