// webapi-host over HTTPS: the real process, reached with curl, openssl and raw sockets as a user
// or an attacker on the network would, on loopback and in a network namespace of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands.h"
#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

namespace {

// Starts the real host process for each case and checks what curl, openssl, raw sockets and
// testssl get from it. The fixture makes a certificate, a key and a token file under the test's
// root; a test starts a HostProcess there, checks Started, and then uses its port and log. Hosts
// that serve must end with status 0 on Stop, and hosts that refuse their options must end by
// themselves with status 1. The off-loopback test runs host and curl inside a network namespace,
// so it needs root and the ip command.
constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// Searched for in lower case in what HeaderOf returns. The age is one year in seconds: 365 x 86400
// = 31536000.
constexpr char kHsts[] = "strict-transport-security: max-age=31536000";
// A path under the test's root: At() makes it a real path for openssl and curl, while Exists()
// takes it as it stands.
constexpr char kMadeCertificate[] = "/etc/vexa/webapi-host-tls/cert.pem";
constexpr char kNamespaceAddress[] = "192.0.2.1";
constexpr char kToken[] = "tls-t0ken-4f1c9a27";

// The fingerprint that the host printed at start.
std::string PrintedFingerprint(const std::string& log) {
    const std::string mark = "SHA-256 fingerprint ";
    const size_t at = log.find(mark);
    // A SHA-256 digest has 32 bytes, printed as two hex digits each with colons between them: 64 +
    // 31 = 95 characters. A log without the mark gives an empty string, which cannot equal a real
    // fingerprint.
    return at == std::string::npos ? "" : log.substr(at + mark.size(), 95);
}

// The fingerprint of a certificate file, as the openssl command shows it.
std::string FileFingerprint(const std::string& path) {
    const Ran ran =
        RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path});
    const size_t equals = ran.output.find('=');
    // The command prints a label, an equals sign and the fingerprint. Without an equals sign the
    // whole output is returned, so that a comparison that fails shows what the command said
    // instead.
    return equals == std::string::npos ? ran.output : ran.output.substr(equals + 1, 95);
}

bool CanMakeNamespaces(std::string& why) {
    // Both conditions are checked before anything is created, so a machine that lacks one of them
    // is left untouched. why is set only when the answer is false.
    if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
        why = "needs root and iproute2's ip";
        return false;
    }
    return true;
}

// A network namespace of the test's own, where a pair of virtual Ethernet ends has
// kNamespaceAddress: an address off loopback that nothing outside the namespace can reach.
class TestNamespace {
public:
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // several namespaces of one process apart: process 4321 names its first one vexa-tls-4321-1.
    TestNamespace()
        : name_("vexa-tls-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {
        // With -n, ip works inside the namespace, so both ends of the pair are created there and
        // the machine's own interfaces stay unchanged. The steps are joined by && and depend on
        // each other: the first that fails stops the rest and leaves ready false.
        const std::string in = "ip -n " + name_ + " ";
        // Loopback is up too: the kernel routes to a local address through it.
        ready = std::system(("ip netns add " + name_ + " && " + in + "link set lo up && " + in +
                             "link add vexa0 type veth peer name vexa1 && " + in +
                             "link set vexa0 up && " + in + "link set vexa1 up && " + in +
                             "addr add " + kNamespaceAddress + "/24 dev vexa0")
                                .c_str()) == 0;
    }
    // Also runs after a setup that failed halfway, when there may be no namespace to delete; that
    // is why the error output is dropped. Hosts inside should have ended before this runs.
    ~TestNamespace() { std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str()); }
    // Runs a command inside.
    std::vector<std::string> Wrapper() const { return {"ip", "netns", "exec", name_}; }
    // A constructor has no result to return, so a test must check this before it starts anything
    // inside.
    bool ready = false;

private:
    static inline int count_ = 0;
    std::string name_;
};

class TlsHostTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        // A certificate and key of the operator's own, made as an operator would.
        cert_ = At("/own-cert.pem");
        key_ = At("/own-key.pem");
        // -nodes leaves the key unencrypted, so the host can load it without a pass phrase. The
        // address has to be a subject alternative name because curl compares an IP address in a
        // URL with those names. As the certificate is self-signed, the same file serves curl as
        // its --cacert.
        const Ran made =
            RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_});
        ASSERT_EQ(made.status, 0) << made.output;
        // The host refuses a key that group or others can access, so the mode is set here whatever
        // openssl and the umask made of it.
        chmod(key_.c_str(), 0600);
        // The file ends in a newline but the Authorization header that the tests send does not, so
        // the host has to accept the token without it.
        WriteFile("/token", std::string(kToken) + "\n", 0600);
    }
    std::vector<std::string> OwnTls() const { return {"--tls-cert", cert_, "--tls-key", key_}; }
    // The port is read from the running host, so this is called only after Started() has been
    // checked.
    std::string Url(const HostProcess& host, const std::string& address = "127.0.0.1") const {
        return "https://" + address + ":" + std::to_string(host.Port()) + kGet;
    }
    std::string cert_;
    std::string key_;
};

TEST_F(TlsHostTest, ServesHttpsAndRefusesOldTlsAndPlainHttp) {
    HostProcess host(root_, OwnTls());
    ASSERT_TRUE(host.Started()) << host.Log();
    // The expected value comes from the openssl command, so the host's own calculation is checked
    // against an independent one.
    EXPECT_NE(host.Log().find("SHA-256 fingerprint " + FileFingerprint(cert_)), std::string::npos)
        << host.Log();
    const std::string port = std::to_string(host.Port());
    const std::string url = Url(host);
    const std::string origin = "https://127.0.0.1:" + port;
    struct Case {
        const char* name;
        std::vector<std::string> command;
        // True when the command must exit with 0; the same flag says whether the HSTS header must
        // be there. A refused handshake yields neither.
        bool served;
        const char* said;  // in the output
    };
    // The 404 and 403 cases count as served: without --fail, curl exits with 0 on an HTTP error.
    // Adding "x" to the URL asks for the method "getx", which gives the 404. The two POSTs differ
    // only in the scheme of their Origin, so the 403 shows that the scheme is part of the
    // comparison. SECLEVEL=0 lets the openssl client offer TLS 1.1 at all, so that the refusal
    // comes from the host.
    const Case cases[] = {
        {"TLS 1.2",
         {"curl", "-sS", "-i", "--cacert", cert_, "--tlsv1.2", "--tls-max", "1.2", url},
         true,
         "\"success\":true"},
        {"TLS 1.3",
         {"curl", "-sS", "-i", "--cacert", cert_, "--tlsv1.3", url},
         true,
         "\"success\":true"},
        {"the page",
         {"curl", "-sS", "-i", "--cacert", cert_, "https://127.0.0.1:" + port + "/"},
         true,
         "<html"},
        {"an error answer", {"curl", "-sS", "-i", "--cacert", cert_, url + "x"}, true, " 404"},
        {"a POST from the page's own origin",
         {"curl", "-sS", "-i", "--cacert", cert_, "-H", "Origin: " + origin, "--json",
          R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})",
          "https://127.0.0.1:" + port + "/webapi"},
         true,
         "\"success\":true"},
        {"the same POST from the plain HTTP origin",
         {"curl", "-sS", "-i", "--cacert", cert_, "-H", "Origin: http://127.0.0.1:" + port,
          "--json", R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})",
          "https://127.0.0.1:" + port + "/webapi"},
         true,
         " 403"},
        {"TLS 1.1",
         {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_1", "-cipher",
          "DEFAULT@SECLEVEL=0"},
         false,
         "alert protocol version"},
        {"an unknown certificate", {"curl", "-sS", url}, false, "certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = RunCommand(c.command);
        EXPECT_EQ(ran.status == 0, c.served) << ran.output;
        EXPECT_NE(ran.output.find(c.said), std::string::npos) << ran.output;
        // Every answer over HTTPS tells the browser to come back only over HTTPS.
        EXPECT_EQ(HeaderOf(ran.output).find(kHsts) != std::string::npos, c.served) << ran.output;
    }

    // Plain HTTP to the HTTPS port gets no HTTP answer: a closed connection or a TLS alert.
    const std::string answer =
        Exchange(host.Port(),
                 "GET " + std::string(kGet) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
    EXPECT_TRUE(answer.empty() || answer[0] == '\x15') << answer;  // 0x15: a TLS alert record
    // Status 0 after the refused handshakes and the plain request shows that none of them brought
    // the process down.
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(TlsHostTest, AClientThatNeverFinishesTheHandshakeIsClosedByTheDeadline) {
    HostProcess host(root_, OwnTls());
    ASSERT_TRUE(host.Started()) << host.Log();
    // A connection that sends nothing, and one that stops within its ClientHello's record.
    const int silent = Connect(host.Port());
    const int halfway = Connect(host.Port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    // The length is given because the fifth byte is zero: built from the literal alone, the string
    // would end after four bytes.
    ASSERT_TRUE(SendAll(halfway, std::string("\x16\x03\x01\x02\x00\x01", 6)));
    // Taken after both connections are open, so the measured wait is never longer than the time
    // that the host has really given them.
    const auto begun = std::chrono::steady_clock::now();
    // While both handshakes hang, other clients must still be answered, each within one second.
    for (int i = 0; i < 3; ++i) {
        const Ran ran =
            RunCommand({"curl", "-sS", "--max-time", "1", "--cacert", cert_, Url(host)});
        EXPECT_NE(ran.output.find("\"success\":true"), std::string::npos) << ran.output;
    }
    for (const int fd : {silent, halfway}) {
        EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(14)));
        const auto waited = std::chrono::steady_clock::now() - begun;
        // The lower bound shows that the host waited for a slow client instead of dropping it at
        // once.
        EXPECT_GE(waited, std::chrono::seconds(9));
        close(fd);
    }
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(TlsHostTest, RefusesAKeyFileThatOthersCanRead) {
    struct Case {
        const char* name;
        int mode;
        const char* said;
    };
    const Case cases[] = {
        {"group may read", 0640, "has mode 0640"},
        {"others may read", 0604, "has mode 0604"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp left the key at 0600, so the mode set here is the only thing wrong with it.
        chmod(key_.c_str(), static_cast<mode_t>(c.mode));
        HostProcess host(root_, OwnTls());
        EXPECT_FALSE(host.Started());
        // The host ends by itself with status 1, so the test waits for it and does not call Stop.
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_NE(host.Log().find("the TLS key file " + key_ + " " + c.said), std::string::npos)
            << host.Log();
    }
}

TEST_F(TlsHostTest, OffLoopbackATokenAndTlsAreNeededAndTheMadeCertificateIsKept) {
    std::string why;
    if (!CanMakeNamespaces(why)) {
        // With this variable set, a machine that cannot make namespaces fails the test instead of
        // skipping it. FAIL() returns from the test, so the skip below is not reached then.
        if (std::getenv("VEXA_REQUIRE_NETNS") != nullptr) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    // Declared before every host in this test, so it is destroyed after them and the namespace
    // outlives the processes in it.
    TestNamespace space;
    ASSERT_TRUE(space.ready);
    // Port 0 lets the kernel pick a free port; host.Port() tells which one it was.
    const std::string listen = std::string(kNamespaceAddress) + ":0";
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;

    {
        HostProcess open(root_, {"--listen", listen}, space.Wrapper());
        EXPECT_FALSE(open.Started());
        EXPECT_EQ(open.Wait(), 1);
        EXPECT_NE(open.Log().find("needs --token-file"), std::string::npos) << open.Log();
        // The refusal comes before any certificate is made, so a start that fails for want of a
        // token leaves none behind.
        EXPECT_FALSE(Exists(kMadeCertificate));
    }

    // The first start makes the certificate, the second uses it again.
    std::string fingerprint;
    for (const char* start : {"first", "second"}) {
        SCOPED_TRACE(start);
        HostProcess host(root_, {"--listen", listen, "--token-file", At("/token")},
                         space.Wrapper());
        ASSERT_TRUE(host.Started()) << host.Log();
        const std::string printed = PrintedFingerprint(host.Log());
        EXPECT_EQ(printed, FileFingerprint(At(kMadeCertificate)));
        // Only the first pass finds this empty and stores its value, so the comparison below says
        // something new only in the second pass: the restarted host must print the same
        // fingerprint.
        if (fingerprint.empty()) {
            fingerprint = printed;
            EXPECT_NE(host.Log().find("made a new self-signed TLS certificate"), std::string::npos);
        }
        EXPECT_EQ(printed, fingerprint);
        // Checked against the made certificate, for the listen address.
        const Ran ran = Curl(space.Wrapper(), Url(host, kNamespaceAddress),
                             {"--cacert", At(kMadeCertificate), "-H", bearer});
        EXPECT_NE(ran.output.find("\"success\":true"), std::string::npos) << ran.output;
        EXPECT_NE(HeaderOf(ran.output).find(kHsts), std::string::npos) << ran.output;
        EXPECT_EQ(host.Stop(), 0) << host.Log();
    }

    // TLS off on purpose: plain HTTP, and a warning at every start.
    for (int start = 0; start < 2; ++start) {
        // The root still holds the certificate made above, and the option must win over it.
        HostProcess plain(root_,
                          {"--listen", listen, "--token-file", At("/token"), "--insecure-http"},
                          space.Wrapper());
        ASSERT_TRUE(plain.Started()) << plain.Log();
        EXPECT_NE(plain.Log().find("warning: --insecure-http"), std::string::npos) << plain.Log();
        const Ran ran = Curl(
            space.Wrapper(),
            "http://" + std::string(kNamespaceAddress) + ":" + std::to_string(plain.Port()) + kGet,
            {"-H", bearer});
        EXPECT_NE(ran.output.find("\"success\":true"), std::string::npos) << ran.output;
        // HSTS has no meaning over plain HTTP, where browsers ignore it, so the host must not send
        // it here.
        EXPECT_EQ(HeaderOf(ran.output).find("strict-transport-security"), std::string::npos)
            << ran.output;
        EXPECT_EQ(plain.Stop(), 0) << plain.Log();
    }
}

}  // namespace

namespace {

TEST_F(TlsHostTest, OffersTls13AndTls12WithEcdheAndAeadSuitesOnly) {
    HostProcess host(root_, OwnTls());
    ASSERT_TRUE(host.Started()) << host.Log();
    const std::string connect = "127.0.0.1:" + std::to_string(host.Port());
    struct Case {
        const char* version;  // openssl s_client's option
        const char* suite;
        bool served;
    };
    // The certificate's key is ECDSA, so the ECDHE-ECDSA suites are those that could agree.
    const Case cases[] = {
        {"-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"-tls1_2", "ECDHE-ECDSA-AES128-SHA", false},     // CBC
        {"-tls1_2", "ECDHE-ECDSA-AES256-SHA", false},     // CBC
        {"-tls1_2", "ECDHE-ECDSA-AES128-SHA256", false},  // CBC
        {"-tls1_2", "ECDHE-ECDSA-AES256-SHA384", false},  // CBC
        {"-tls1_3", "TLS_AES_128_GCM_SHA256", true},
        {"-tls1_3", "TLS_AES_256_GCM_SHA384", true},
        {"-tls1_3", "TLS_CHACHA20_POLY1305_SHA256", true},
        {"-tls1_1", "ECDHE-ECDSA-AES128-SHA", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.suite);
        // s_client takes TLS 1.3 suites through -ciphersuites and older ones through -cipher. Only
        // the latter is a cipher string, which can carry @SECLEVEL=0.
        const bool tls13 = std::string(c.version) == "-tls1_3";
        const Ran ran = RunCommand({"openssl", "s_client", "-connect", connect, c.version,
                                    tls13 ? "-ciphersuites" : "-cipher",
                                    tls13 ? c.suite : std::string(c.suite) + "@SECLEVEL=0"});
        EXPECT_EQ(ran.status == 0, c.served) << ran.output;
        // s_client prints the suite agreed on, so this proves that the one suite offered was
        // really used, beyond the exit status.
        const bool agreed =
            ran.output.find(std::string("Cipher is ") + c.suite) != std::string::npos;
        EXPECT_EQ(agreed, c.served) << ran.output;
        if (!c.served) {
            // The server refused it: an alert, not a client that could not even ask.
            EXPECT_NE(ran.output.find("alert"), std::string::npos) << ran.output;
        }
    }
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

}  // namespace

namespace {

// Debian's testssl.sh against the host: its protocol, cipher category and vulnerability checks
// (about 30 s; the whole run is cut off at kTestsslTime).
constexpr char kTestsslTime[] = "90";

TEST_F(TlsHostTest, TestsslFindsNoOldProtocolNoCbcSuiteAndNoVulnerability) {
    // Checked before the search for testssl, so an emulated run is skipped even where the tool is
    // missing.
    if (std::string(HOST_EMULATOR) != "") {
        GTEST_SKIP() << "the host runs under " << HOST_EMULATOR
                     << ", where testssl's hundreds of handshakes take minutes; the native run "
                        "checks the profile";
    }
    // In CI a missing tool is a failure, so the check cannot silently drop out there; elsewhere
    // the test is skipped.
    if (std::system("command -v testssl >/dev/null 2>&1") != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "testssl (Debian's testssl.sh) is missing: scripts/install-deps native";
        }
        GTEST_SKIP() << "needs testssl (Debian's testssl.sh)";
    }
    HostProcess host(root_, OwnTls());
    ASSERT_TRUE(host.Started()) << host.Log();
    // Colour is off because escape codes would break up the lines searched for below. timeout
    // exits with 124 when it cuts the run off, so an incomplete report fails the status check that
    // follows.
    const Ran ran =
        RunCommand({"timeout", kTestsslTime, "testssl", "--quiet", "--color", "0", "--warnings",
                    "off", "-p", "-s", "-U", "127.0.0.1:" + std::to_string(host.Port())});
    ASSERT_EQ(ran.status, 0) << ran.output;
    // Matched with their exact spacing, so a testssl that lays out its columns differently fails
    // here although the host is unchanged.
    for (const char* said : {
             " TLS 1      not offered",
             " TLS 1.1    not offered",
             " TLS 1.2    offered",
             " TLS 1.3    offered",
             "Obsolete CBC ciphers (AES, ARIA etc.)         not offered",
             "Strong encryption (AEAD ciphers)              offered",
             "LUCKY13 (CVE-2013-0169), experimental     not vulnerable",
         }) {
        EXPECT_NE(ran.output.find(said), std::string::npos) << said << "\n" << ran.output;
    }
    // The search is case-sensitive: "not vulnerable" in lower case does not match, while a finding
    // in capitals does.
    EXPECT_EQ(ran.output.find("VULNERABLE"), std::string::npos) << ran.output;
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

}  // namespace
