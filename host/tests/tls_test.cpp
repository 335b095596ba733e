// The host's TLS parts on their own: the checked start files, the server context and the
// self-signed certificate that the host makes and keeps.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "files/start_file.h"
#include "temp_root.h"
#include "tls/certificate_names.h"
#include "tls/context.h"
#include "tls/self_signed.h"
#include "tls/setup.h"

namespace {

// Checks the TLS parts inside the test process, without starting a host: reading start files,
// making and keeping a self-signed pair, building a server context, and setting up and rereading
// certificates. Most tests get a fresh pair from Made, hand it over as PEM text or as files under
// a temporary root, and compare the outcome with what OpenSSL says. Handshake joins a client to a
// server context in memory, which shows the protocol versions and the certificate really served.
// Rereading works on a TlsSetup that SetUpTls has filled before.
constexpr char kFolder[] = "/etc/vexa/webapi-host-tls";

// Uses lstat, so a symbolic link is reported with its own mode and not its target's. The mask
// keeps the permission, set-id and sticky bits and drops the file type; 0 stands for a path that
// cannot be examined.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Lets unique_ptr release a certificate through OpenSSL, which counts references to it, instead of
// with delete.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Gives a null pointer when pem holds no certificate. The memory BIO reads pem in place without a
// copy, so it is freed here while pem still exists.
Certificate Parse(const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Certificate certificate(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    return certificate;
}

// The subject alternative names as OpenSSL prints them ("DNS:nas, IP Address:192.0.2.7").
std::string AlternativeNames(X509* certificate) {
    // -1 starts the search at the first extension. A negative result means that the certificate
    // has no such extension, which is reported as an empty string.
    const int at = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
    if (at < 0) {
        return "";
    }
    BIO* out = BIO_new(BIO_s_mem());
    X509V3_EXT_print(out, X509_get_ext(certificate, at), 0, 0);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
    // its length before the BIO is freed.
    const std::string text(data, static_cast<size_t>(length));
    BIO_free(out);
    return text;
}

// What the openssl command says the SHA-256 fingerprint of pem is.
std::string OpensslFingerprint(const std::string& pem, const std::string& scratch) {
    // The file stays in scratch, which the caller has to provide and remove.
    const std::string file = scratch + "/fingerprint.pem";
    FILE* out = fopen(file.c_str(), "w");
    fwrite(pem.data(), 1, pem.size(), out);
    // Closing writes out the buffered text; the command started next would otherwise find an
    // incomplete file.
    fclose(out);
    // Error output is joined to normal output, so when openssl refuses the file its message is
    // returned and shows up in the failed comparison.
    FILE* command =
        popen(("openssl x509 -noout -fingerprint -sha256 -in " + file + " 2>&1").c_str(), "r");
    char line[256] = "";
    const bool read = command != nullptr && fgets(line, sizeof(line), command) != nullptr;
    if (command != nullptr) {
        pclose(command);
    }
    std::string text = read ? line : "";
    const size_t equals = text.find('=');
    text = equals == std::string::npos ? text : text.substr(equals + 1);
    // fgets keeps the newline at the end of the line, and the fingerprint to compare with has
    // none.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A handshake over memory between server and a client that offers only version. "" when it
// succeeds, else who failed and why ("server: unsupported protocol"). served: the PEM of the
// certificate that the server gave, when wanted.
std::string Handshake(boost::asio::ssl::context& server, int version,
                      std::string* served = nullptr) {
    // An OpenSSL client context does not verify the server's certificate by default, so
    // self-signed pairs pass without being installed as trusted.
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    // The client may offer what the system's configuration would not let it offer.
    SSL_CTX_set_security_level(clientContext, 0);
    SSL_CTX_set_cipher_list(clientContext, "DEFAULT@SECLEVEL=0");
    // The same minimum and maximum leave the client exactly one version to offer, so the server
    // must accept that one or fail.
    SSL_CTX_set_min_proto_version(clientContext, version);
    SSL_CTX_set_max_proto_version(clientContext, version);
    SSL* client = SSL_new(clientContext);
    // A new connection object is made for every call, so each handshake starts from what the
    // server context holds at that moment.
    SSL* serving = SSL_new(server.native_handle());
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // What is written to one end can be read from the other, which replaces a socket. Size 0 picks
    // OpenSSL's default buffer size.
    BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
    // The same BIO serves for reading and writing. The SSL object takes ownership of it, so
    // SSL_free releases it later and it must not be freed here.
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_bio(serving, serverEnd, serverEnd);
    SSL_set_connect_state(client);
    SSL_set_accept_state(serving);
    // Stays if neither success nor a fatal error comes within the ten rounds, so a stalled
    // handshake is reported instead of looping for ever.
    std::string outcome = "no end";
    // OpenSSL keeps a queue of errors per thread. An entry left by an earlier call could make
    // SSL_get_error report a failure that did not happen here.
    ERR_clear_error();
    // Each side runs until it needs data from the other, so they take turns. With TLS 1.2, the
    // client sends its hello in round 1 and the server answers; in round 2 the client sends its
    // Finished and the server completes; in round 3 the client completes.
    for (int round = 0; round < 10; ++round) {
        const int clientDone = SSL_do_handshake(client);
        // Only SSL_ERROR_SSL is the end. A side that merely waits for the other also returns a
        // value below 1, and goes on in the next round.
        if (clientDone <= 0 && SSL_get_error(client, clientDone) == SSL_ERROR_SSL) {
            outcome = std::string("client: ") + ERR_reason_error_string(ERR_get_error());
            break;
        }
        const int serverDone = SSL_do_handshake(serving);
        if (serverDone <= 0 && SSL_get_error(serving, serverDone) == SSL_ERROR_SSL) {
            // The loop stops before the client runs again, so a refusal by the server is reported
            // with the server's own reason and not as the alert that the client would see.
            outcome = std::string("server: ") + ERR_reason_error_string(ERR_get_error());
            break;
        }
        // SSL_do_handshake returns 1 again on a finished connection, so both values can be 1 in
        // one round although the sides finished in different ones.
        if (clientDone == 1 && serverDone == 1) {
            outcome = SSL_version(serving) == version ? "" : "another version";
            // get1 adds a reference that has to be freed below. The certificate is written back to
            // PEM so that callers can compare it as text with the pair they made.
            if (X509* peer = served != nullptr ? SSL_get1_peer_certificate(client) : nullptr) {
                BIO* out = BIO_new(BIO_s_mem());
                PEM_write_bio_X509(out, peer);
                char* data = nullptr;
                const long length = BIO_get_mem_data(out, &data);
                served->assign(data, static_cast<size_t>(length));
                BIO_free(out);
                X509_free(peer);
            }
            break;
        }
    }
    // Leaves no errors behind for the next OpenSSL call on this thread.
    ERR_clear_error();
    SSL_free(client);
    SSL_free(serving);
    SSL_CTX_free(clientContext);
    return outcome;
}

// The first list holds the required names, the second the extra ones. A kept certificate must name
// all the required ones, while an extra one may change without a new pair.
const CertificateNames kNames{{"nas", "192.0.2.7", "2001:db8::7"}, {"198.51.100.1"}};

// A negative number of days gives a certificate that has already expired. A failure is recorded
// with EXPECT, so the test goes on with whatever the pair holds.
TlsPair Made(const CertificateNames& names = kNames, int days = kSelfSignedDays) {
    TlsPair pair;
    std::string error;
    EXPECT_TRUE(MakeSelfSigned(names, days, pair, error)) << error;
    return pair;
}

using StartFileTest = TempRootTest;

TEST_F(StartFileTest, ReadsOnlyRegularFilesAndSecretsThatOnlyTheOwnerCanRead) {
    WriteFile("/target", "secret", 0600);
    ASSERT_EQ(symlink(At("/target").c_str(), At("/link").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here: the
    // reader has to refuse it without waiting, or the test would hang.
    ASSERT_EQ(mkfifo(At("/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(At("/folder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        int mode;  // set before reading, 0: as made
        bool secret;
        const char* error;  // "" when it is read
    };
    // The modes are applied to /target also in the link case. There it gets back 0600 after the
    // 0644 of the case before, so the link is the only reason left to refuse.
    const Case cases[] = {
        {"owner only", "/target", 0600, true, ""},
        {"owner may only read", "/target", 0400, true, ""},
        {"group may read", "/target", 0640, true,
         "has mode 0640: group and others must not have access to it (chmod 600)"},
        {"others may read", "/target", 0604, true, "has mode 0604"},
        {"group may write", "/target", 0620, true, "has mode 0620"},
        {"not a secret, any may read", "/target", 0644, false, ""},
        {"symbolic link", "/link", 0600, true, "/link is a symbolic link"},
        {"FIFO", "/fifo", 0, true, "/fifo is not a regular file"},
        {"folder", "/folder", 0, true, "/folder is not a regular file"},
        {"missing", "/missing", 0, true, "cannot open the test file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode != 0) {
            chmod(At("/target").c_str(), static_cast<mode_t>(c.mode));
        }
        // Filled beforehand to show that a refused read empties the content and does not leave the
        // caller with old data.
        std::string content = "left over";
        std::string error;
        const bool read = ReadStartFile(At(c.path), "the test file", c.secret, content, error);
        EXPECT_EQ(read, c.error[0] == '\0');
        EXPECT_EQ(content, read ? "secret" : "");
        if (!read) {
            // The message has to carry both the reason and the full path, so that an operator can
            // tell which file to mend.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find(At(c.path)), std::string::npos) << error;
        }
    }

    // One byte more than the limit, with a mode that would be accepted, so only the size can be
    // the reason.
    WriteFile("/large", std::string(kMaxStartFileBytes + 1, 'x'), 0600);
    std::string content;
    std::string error;
    EXPECT_FALSE(ReadStartFile(At("/large"), "the test file", true, content, error));
    EXPECT_NE(error.find("over 64 KiB"), std::string::npos) << error;
}

TEST(SelfSignedTest, MakesAnEcdsaP256CertificateForTheNamesValidForTwoYears) {
    const TlsPair pair = Made();
    Certificate certificate = Parse(pair.certificatePem);
    ASSERT_TRUE(certificate);
    // OpenSSL prints IPv6 addresses in full and in capitals, so 2001:db8::7 appears as
    // 2001:DB8:0:0:0:0:0:7. The required names come first, then the extra ones.
    EXPECT_EQ(AlternativeNames(certificate.get()),
              "DNS:nas, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7, "
              "IP Address:198.51.100.1");
    // get0 lends the key that the certificate owns, so it is not freed here and must not be used
    // after the certificate.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[32] = "";
    EVP_PKEY_get_group_name(key, group, sizeof(group), nullptr);
    // prime256v1 is OpenSSL's name for the curve P-256.
    EXPECT_STREQ(group, "prime256v1");
    // Self-signed: issued by itself, and its signature verifies with its own key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                            X509_get_issuer_name(certificate.get())),
              0);
    EXPECT_EQ(X509_verify(certificate.get(), key), 1);
    // The certificate must be usable for a TLS server, but 0 from the next check means that it is
    // no CA: whoever trusts it does not thereby trust others signed with its key.
    EXPECT_EQ(X509_check_purpose(certificate.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ca(certificate.get()), 0);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())),
              1);
    // Two years are counted as 2 x 365 = 730 days, without a leap day.
    EXPECT_EQ(days, 730);
    EXPECT_EQ(seconds, 0);
    // The result is above 0 only for a time in the future, so the certificate must be valid from
    // the moment it is made.
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);

    // Two made certificates share neither key nor serial number.
    const TlsPair other = Made();
    EXPECT_NE(other.keyPem, pair.keyPem);
    // The certificate parsed within this expression lives until the comparison is done, so the
    // serial number borrowed from it is still there.
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate.get()),
                               X509_get0_serialNumber(Parse(other.certificatePem).get())),
              0);
}

TEST(SelfSignedTest, TheFingerprintIsTheOneThatOpensslShows) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char scratch[] = "/tmp/vexa-tls-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const TlsPair pair = Made();
    const std::string fingerprint = Sha256Fingerprint(pair.certificatePem);
    // 32 bytes of two digits and a colon each, less the last colon: 95 characters.
    EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
    EXPECT_EQ(fingerprint, OpensslFingerprint(pair.certificatePem, scratch));
    EXPECT_EQ(Sha256Fingerprint("not PEM"), "");
    std::filesystem::remove_all(scratch);
}

TEST(TlsContextTest, SpeaksTls12And13Only) {
    std::string error;
    std::optional<boost::asio::ssl::context> server = MakeServerContext(Made(), "test", error);
    ASSERT_TRUE(server) << error;
    struct Case {
        int version;
        const char* outcome;
    };
    // For the two old versions the error must come from the server. That proves the client did
    // offer the version, which a client held back by its own security level would not have done.
    const Case cases[] = {
        {TLS1_VERSION, "server: unsupported protocol"},
        {TLS1_1_VERSION, "server: unsupported protocol"},
        {TLS1_2_VERSION, ""},
        {TLS1_3_VERSION, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(Handshake(*server, c.version), c.outcome);
    }
}

TEST(TlsContextTest, RefusesACertificateOrKeyThatDoesNotLoadOrBelong) {
    const TlsPair pair = Made();
    const TlsPair other = Made();
    // The same key, encrypted with a pass phrase: never asked for, so it does not load.
    std::string encrypted;
    {
        BIO* in = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        // The length 6 passed below counts the letters without the terminating zero.
        char phrase[] = "phrase";
        PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), phrase, 6, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out, &data);
        encrypted.assign(data, static_cast<size_t>(length));
        BIO_free(out);
        EVP_PKEY_free(key);
        BIO_free(in);
    }
    // Makes sure that the key really is encrypted; otherwise the case below would not test what
    // its name says.
    ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        const char* error;
    };
    // Each case spoils one half and leaves the other valid, so the message must name the half at
    // fault. The words "in the test" are the second argument of MakeServerContext, which appears
    // in its errors.
    const Case cases[] = {
        {"key of another certificate", pair.certificatePem, other.keyPem,
         "the TLS key in the test does not belong to its certificate"},
        {"no certificate", "not PEM", pair.keyPem, "cannot load the TLS certificate in the test"},
        {"no key", pair.certificatePem, "not PEM", "cannot load the TLS key in the test"},
        {"encrypted key", pair.certificatePem, encrypted, "cannot load the TLS key in the test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair given;
        given.certificatePem = c.certificate;
        given.keyPem = c.key;
        std::string error;
        EXPECT_FALSE(MakeServerContext(given, "in the test", error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

class KeepSelfSignedTest : public TempRootTest {
protected:
    // Keeps a pair for names; the fingerprint of what it gave, or "" when it refused.
    std::string Keep(const CertificateNames& names = kNames) {
        TlsPair pair;
        // Both texts are cleared first, so after a call they hold only what that call said.
        note_.clear();
        error_.clear();
        if (!KeepSelfSigned(At(kFolder), names, pair, note_, error_)) {
            return "";
        }
        std::string error;
        // A kept pair must also load into a server context and be the one stored on disk, so each
        // successful call checks this on the way. Equal fingerprints from two calls then mean that
        // the pair was reused.
        EXPECT_TRUE(MakeServerContext(pair, "kept", error)) << error;
        EXPECT_EQ(ReadFile(std::string(kFolder) + "/cert.pem"), pair.certificatePem);
        return Sha256Fingerprint(pair.certificatePem);
    }
    std::string note_;
    std::string error_;
};

TEST_F(KeepSelfSignedTest, MakesAPairOnceInAFolderOfItsOwnAndReusesIt) {
    const std::string first = Keep();
    ASSERT_NE(first, "") << error_;
    EXPECT_NE(note_.find("made a new self-signed TLS certificate " + At(kFolder) + "/cert.pem"),
              std::string::npos)
        << note_;
    EXPECT_EQ(ModeOf(At(kFolder)), 0700u);
    EXPECT_EQ(ModeOf(At(kFolder) + "/key.pem"), 0600u);
    EXPECT_EQ(ModeOf(At(kFolder) + "/cert.pem"), 0644u);
    // The key must not remain under this second name once the pair is in place.
    EXPECT_FALSE(Exists(std::string(kFolder) + "/key.pem.new"));

    EXPECT_EQ(Keep(), first);
    EXPECT_NE(note_.find("using the self-signed TLS certificate"), std::string::npos) << note_;
    // A name that is not required (an interface address) may change without a new pair.
    EXPECT_EQ(Keep(CertificateNames{kNames.required, {"203.0.113.9"}}), first);
}

TEST_F(KeepSelfSignedTest, ReplacesAPairThatCannotServeAnyLonger) {
    // A std::string copy of the constant, so that the cases can append file names to it with +.
    const std::string keptFolder = kFolder;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        CertificateNames names;
        const char* reason;
    };
    const Case cases[] = {
        {"another listen address",
         [] {},
         {{"nas", "192.0.2.8"}, {}},
         "the kept certificate does not name 192.0.2.8"},
        {"expired",
         [&] {
             // The pair is sound apart from its dates, so expiry is the only reason to replace it.
             const TlsPair old = Made(kNames, -1);
             WriteFile(keptFolder + "/cert.pem", old.certificatePem);
             // Written with 0600 because a key with wider access is refused outright, as the test
             // below shows, and not replaced.
             WriteFile(keptFolder + "/key.pem", old.keyPem, 0600);
         },
         kNames, "the kept certificate is not valid now"},
        {"certificate damaged", [&] { WriteFile(keptFolder + "/cert.pem", "garbage"); }, kNames,
         "the kept certificate does not load"},
        {"key damaged", [&] { WriteFile(keptFolder + "/key.pem", "garbage", 0600); }, kNames,
         "the kept key does not load"},
        {"key of another pair", [&] { WriteFile(keptFolder + "/key.pem", Made().keyPem, 0600); },
         kNames, "the kept key does not belong to the kept certificate"},
        {"certificate missing", [&] { unlink(At(keptFolder + "/cert.pem").c_str()); }, kNames,
         "the kept pair was incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Keep();
        ASSERT_NE(before, "") << error_;
        c.spoil();
        const std::string after = Keep(c.names);
        ASSERT_NE(after, "") << error_;
        EXPECT_NE(after, before);
        EXPECT_NE(note_.find(std::string("made a new self-signed TLS certificate ") + At(kFolder) +
                             "/cert.pem (" + c.reason + ")"),
                  std::string::npos)
            << note_;
        EXPECT_EQ(ModeOf(At(kFolder) + "/key.pem"), 0600u);
        // The replacement must itself be kept: a second call with the same names returns it
        // unchanged.
        EXPECT_EQ(Keep(c.names), after);
    }
}

// Wrong access is treated differently from damage: the call fails and makes no new pair, since
// someone else may have read or placed the key.
TEST_F(KeepSelfSignedTest, RefusesAKeyOrFolderOthersCouldReach) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* error;
    };
    const std::string folder = At(kFolder);
    const Case cases[] = {
        {"key readable by group", [&] { chmod((folder + "/key.pem").c_str(), 0640); },
         "/key.pem has mode 0640"},
        {"folder open to others", [&] { chmod(folder.c_str(), 0755); }, " has mode 0755"},
        {"folder a symbolic link",
         [&] {
             // The real folder keeps its mode and its files, so the link in its place is the only
             // thing wrong.
             std::filesystem::rename(folder, folder + ".real");
             symlink((folder + ".real").c_str(), folder.c_str());
         },
         " is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused folder is not repaired by Keep, so every case starts from an empty place.
        // remove_all on a link removes only the link, so the folder behind it is removed
        // separately.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder + ".real");
        const std::string made = Keep();
        ASSERT_NE(made, "") << error_;
        c.spoil();
        EXPECT_EQ(Keep(), "");
        EXPECT_NE(error_.find(c.error), std::string::npos) << error_;
    }
}

TEST(CertificateNamesTest, NamesTheMachineAndTheListenAddress) {
    // The buffer starts as zeros and its last byte is held back from gethostname, so the name ends
    // in a zero even when it fills the rest.
    char machine[256] = "";
    ASSERT_EQ(gethostname(machine, sizeof(machine) - 1), 0);
    const CertificateNames specific = NamesFor("192.0.2.7");
    EXPECT_EQ(specific.required, (std::vector<std::string>{machine, "192.0.2.7"}));
    EXPECT_TRUE(specific.extra.empty());
    // A wildcard is no address that a client could connect to by name, so only the machine's name
    // is required. Interface addresses may be added as extras, but not loopback or link-local
    // ones.
    for (const char* wildcard : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(wildcard);
        const CertificateNames any = NamesFor(wildcard);
        EXPECT_EQ(any.required, (std::vector<std::string>{machine}));
        for (const std::string& address : any.extra) {
            EXPECT_NE(address, "127.0.0.1");
            EXPECT_NE(address, "::1");
            // rfind with position 0 looks only at the start of the string, so a result other than
            // 0 means that the address lacks this prefix.
            EXPECT_NE(address.rfind("fe80:", 0), 0u) << address;
        }
    }
}

}  // namespace

class TlsSetupTest : public TempRootTest {};

TEST_F(TlsSetupTest, ChoosesHttpsOrPlainHttpFromTheOptions) {
    const TlsPair own = Made();
    WriteFile("/own/cert.pem", own.certificatePem);
    WriteFile("/own/key.pem", own.keyPem, 0600);
    // The same key as in key.pem, so only its mode can be the reason for a refusal.
    WriteFile("/own/open-key.pem", own.keyPem, 0640);
    const std::string cert = At("/own/cert.pem");
    const std::string key = At("/own/key.pem");
    const std::string madeCert = At(std::string("/") + kSelfSignedFolder + "/cert.pem");
    struct Case {
        const char* name;
        TlsOptions options;
        std::string listen;
        bool loopback;
        const char* outcome;  // "plain", "https", or the start of the error
        std::string note;     // in the notes, when not empty
    };
    // All cases share one root and their order matters: "the made one again" finds the certificate
    // that the case before it made.
    const Case cases[] = {
        {"loopback as ever", {}, "127.0.0.1", true, "plain", ""},
        {"own certificate on loopback",
         {cert, key, false},
         "127.0.0.1",
         true,
         "https",
         "TLS certificate " + cert + ", SHA-256 fingerprint " +
             Sha256Fingerprint(own.certificatePem)},
        {"own certificate off loopback", {cert, key, false}, "0.0.0.0", false, "https", ""},
        {"none given off loopback",
         {},
         "192.0.2.7",
         false,
         "https",
         "made a new self-signed TLS certificate " + madeCert},
        {"the made one again",
         {},
         "192.0.2.7",
         false,
         "https",
         "using the self-signed TLS certificate " + madeCert},
        {"TLS off on purpose",
         {"", "", true},
         "0.0.0.0",
         false,
         "plain",
         "warning: --insecure-http: TLS is off"},
        {"certificate without key",
         {cert, "", false},
         "0.0.0.0",
         false,
         "--tls-cert and --tls-key are given together",
         ""},
        {"key without certificate",
         {"", key, false},
         "0.0.0.0",
         false,
         "--tls-cert and --tls-key are given together",
         ""},
        {"TLS on and off",
         {cert, key, true},
         "0.0.0.0",
         false,
         "--insecure-http and --tls-cert exclude each other",
         ""},
        {"key open to group",
         {cert, At("/own/open-key.pem"), false},
         "0.0.0.0",
         false,
         "the TLS key file ",
         "has mode 0640"},
        {"certificate missing",
         {At("/own/missing.pem"), key, false},
         "0.0.0.0",
         false,
         "cannot open the TLS certificate file ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSetup setup;
        std::string error;
        const bool ok = SetUpTls(c.options, {c.listen}, c.loopback, root_, setup, error);
        // Folds the three possible results into one text: the error when setup failed, otherwise
        // https or plain depending on whether a context was created.
        const std::string outcome = !ok ? error : setup.context ? "https" : "plain";
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
        // Joins the error and the notes, so the note of a case may be found in either. For "key
        // open to group" it is part of the error. An empty note is found in any text.
        std::string said = error;
        for (const std::string& note : setup.notes) {
            said += "\n" + note;
        }
        EXPECT_NE(said.find(c.note), std::string::npos) << said;
        // Holds for the plain loopback case without options: it must say nothing at all, whereas
        // plain HTTP by --insecure-http has its warning to give.
        if (std::string(c.outcome) == "plain" && c.note.empty()) {
            EXPECT_TRUE(setup.notes.empty()) << said;
        }
    }
}

TEST_F(TlsSetupTest, RereadsTheOperatorsFilesWhileServingAndKeepsThePairWhenTheyDontDo) {
    const TlsPair first = Made();
    const TlsPair second = Made();
    const TlsPair other = Made();
    WriteFile("/own/cert.pem", first.certificatePem);
    WriteFile("/own/key.pem", first.keyPem, 0600);
    TlsSetup setup;
    std::string error;
    ASSERT_TRUE(SetUpTls({At("/own/cert.pem"), At("/own/key.pem"), false}, {"0.0.0.0"}, false,
                         root_, setup, error))
        << error;
    ASSERT_TRUE(setup.context);
    // Asks the context through a real handshake, so the result is what a client gets and not what
    // the setup claims.
    const auto Served = [&] {
        std::string served;
        EXPECT_EQ(Handshake(*setup.context, TLS1_3_VERSION, &served), "");
        return served;
    };
    EXPECT_EQ(Served(), first.certificatePem);

    // Handshakes go on on other threads while the files are read again.
    std::atomic<bool> reading{true};
    std::atomic<int> failed{0};
    // The threads use setup.context without a lock while the main thread rereads the files, so
    // rereading has to leave that object in place and be able to run beside handshakes.
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            while (reading) {
                std::string served;
                // Adds 1 when a handshake fails or serves anything but the first or second pair.
                // Either of those is right at any moment, as the change may happen just before or
                // after; the key of the third pair must never come into use.
                failed += Handshake(*setup.context, TLS1_2_VERSION, &served) != "" ||
                          (served != first.certificatePem && served != second.certificatePem);
            }
        });
    }
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* error;  // "" when the new pair is served
        const TlsPair& served;
    };
    // The cases build on the files that the one before left. After the first, the second pair
    // stays in service through the three failures, until the last case brings the first pair back.
    const Case cases[] = {
        {"a new pair",
         [&] {
             WriteFile("/own/cert.pem", second.certificatePem);
             WriteFile("/own/key.pem", second.keyPem, 0600);
         },
         "", second},
        {"a key of another pair", [&] { WriteFile("/own/key.pem", other.keyPem, 0600); },
         "does not belong to its certificate", second},
        {"a key that others may read",
         [&] {
             // Puts back the key that belongs to the certificate, so after the chmod only its mode
             // is wrong.
             WriteFile("/own/key.pem", second.keyPem, 0600);
             chmod(At("/own/key.pem").c_str(), 0644);
         },
         "has mode 0644", second},
        {"a damaged certificate",
         [&] {
             // Undoes the mode of the case before, so that the damaged certificate is the only
             // fault left.
             chmod(At("/own/key.pem").c_str(), 0600);
             WriteFile("/own/cert.pem", "garbage");
         },
         "cannot load the TLS certificate", second},
        {"the first pair again",
         [&] {
             WriteFile("/own/cert.pem", first.certificatePem);
             WriteFile("/own/key.pem", first.keyPem, 0600);
         },
         "", first},
    };
    // Failures in this loop are recorded with EXPECT and not ASSERT: returning from the test here
    // would destroy threads that still run, which ends the whole process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        std::string note;
        error.clear();
        const bool reread = RereadTlsCertificate(setup, note, error);
        EXPECT_EQ(reread, std::string(c.error).empty()) << error;
        if (reread) {
            EXPECT_NE(note.find(Sha256Fingerprint(c.served.certificatePem)), std::string::npos)
                << note;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find("the TLS certificate served until now stays"), std::string::npos)
                << error;
        }
        // Checked after failures too: a refused reread must leave the served pair exactly as it
        // was.
        EXPECT_EQ(Served(), c.served.certificatePem);
    }
    // Has to come before the joins, because the threads loop until they see it.
    reading = false;
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(failed, 0);

    // A setup without TLS has nothing to reread. The call still succeeds, and empties the note so
    // that no old text is taken for news.
    TlsSetup plain;
    std::string note = "before";
    EXPECT_TRUE(RereadTlsCertificate(plain, note, error));
    EXPECT_EQ(note, "");
}
