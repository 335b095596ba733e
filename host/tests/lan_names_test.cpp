// The names that LAN clients use for a host on a wildcard address: the real webapi-host in a
// network namespace of the test's own, reached from the far end of a virtual Ethernet pair as
// another machine on the LAN would, with the host's own self-signed certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands.h"
#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

namespace {

constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
constexpr char kMadeCertificate[] = "/etc/vexa/webapi-host-tls/cert.pem";
constexpr char kToken[] = "lan-names-t0ken-0123";
// The host's end and the far end (documentation ranges, reachable only between the two).
constexpr char kHostAddress[] = "192.0.2.1";
constexpr char kFarAddress[] = "192.0.2.2";
constexpr char kHostAddress6[] = "2001:db8::1";
constexpr char kFarAddress6[] = "2001:db8::2";
// Added while the host runs: one reached directly, one only named in a Host header.
constexpr char kAddedReached[] = "192.0.2.3";
constexpr char kAddedNamed[] = "192.0.2.4";
// Clients that keep the host busy with handshakes while the certificate is renewed.
constexpr int kBusyClients = 4;
constexpr int kBusyRequests = 5;

// Two network namespaces joined by a pair of virtual Ethernet ends: the host's and the far
// end's. Both go when the test ends.
class LanPair {
public:
    LanPair() {
        const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++count_);
        host_ = "vexa-lanh-" + tag;
        far_ = "vexa-lanf-" + tag;
        const std::string h = "ip -n " + host_ + " ";
        const std::string f = "ip -n " + far_ + " ";
        // IPv6 without duplicate address detection, so that the addresses work at once.
        ready = std::system(("ip netns add " + host_ + " && ip netns add " + far_ + " && " + h +
                             "link set lo up && " + f + "link set lo up && " + h +
                             "link add vexa0 type veth peer name vexa1 netns " + far_ + " && " + h +
                             "addr add " + kHostAddress + "/24 dev vexa0 && " + f + "addr add " +
                             kFarAddress + "/24 dev vexa1 && " + h + "addr add " + kHostAddress6 +
                             "/64 dev vexa0 nodad && " + f + "addr add " + kFarAddress6 +
                             "/64 dev vexa1 nodad && " + h + "link set vexa0 up && " + f +
                             "link set vexa1 up")
                                .c_str()) == 0;
    }
    ~LanPair() {
        std::system(("ip netns delete " + host_ + " 2>/dev/null").c_str());
        std::system(("ip netns delete " + far_ + " 2>/dev/null").c_str());
    }
    std::vector<std::string> InHost() const { return {"ip", "netns", "exec", host_}; }
    std::vector<std::string> InFar() const { return {"ip", "netns", "exec", far_}; }
    // Another address on the host's end, while the host runs.
    bool AddHostAddress(const std::string& address) const {
        return std::system(("ip -n " + host_ + " addr add " + address + "/24 dev vexa0").c_str()) ==
               0;
    }
    bool ready = false;

private:
    static inline int count_ = 0;
    std::string host_;
    std::string far_;
};

std::string MachineName() {
    char machine[HOST_NAME_MAX + 1] = "";
    gethostname(machine, sizeof(machine) - 1);
    return machine;
}

class LanNamesTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
            const char* why = "needs root and iproute2's ip to make network namespaces";
            if (std::getenv("VEXA_REQUIRE_NETNS") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        WriteFile("/token", std::string(kToken) + "\n", 0600);
    }

    // The host on listen ("0.0.0.0:0" or "[::]:0") in the host's namespace.
    std::unique_ptr<HostProcess> Start(const LanPair& lan, const std::string& listen,
                                       std::vector<std::string> more = {}) {
        return std::make_unique<HostProcess>(
            root_, Joined({"--listen", listen, "--token-file", At("/token")}, more), lan.InHost());
    }

    // A get from the far end to https://name:port through address; the certificate is checked
    // against the host's own unless host is given, which then goes in the Host header instead.
    Ran Get(const LanPair& lan, const HostProcess& host, const std::string& name,
            const std::string& address, const std::string& hostHeader = "") const {
        const std::string port = std::to_string(host.Port());
        std::vector<std::string> extra = {"-H", std::string("Authorization: Bearer ") + kToken};
        if (hostHeader.empty()) {
            extra = Joined(extra, {"--cacert", At(kMadeCertificate)});
        } else {
            extra = Joined(extra, {"-k", "-H", "Host: " + hostHeader});
        }
        const bool literal6 = name.find(':') != std::string::npos;
        const std::string urlName = literal6 ? "[" + name + "]" : name;
        if (!literal6 && name != address) {
            extra = Joined(extra, {"--resolve", name + ":" + port + ":" + address});
        }
        return Curl(lan.InFar(), "https://" + urlName + ":" + port + kGet, extra);
    }

    // The subject alternative names of the certificate that address serves, as openssl
    // prints them, and its public key.
    std::pair<std::string, std::string> Served(const LanPair& lan, const HostProcess& host,
                                               const std::string& address) const {
        const std::string connect = address + ":" + std::to_string(host.Port());
        const std::string fetch =
            "openssl s_client -connect " + connect + " </dev/null 2>/dev/null | openssl x509";
        const Ran names =
            RunCommand(Joined(lan.InFar(), {"sh", "-c", fetch + " -noout -ext subjectAltName"}));
        const Ran key = RunCommand(Joined(lan.InFar(), {"sh", "-c", fetch + " -noout -pubkey"}));
        return {names.output, key.output};
    }
};

TEST_F(LanNamesTest, AWildcardListenerAnswersTheMachinesNamesAndAddressesAndNoOther) {
    LanPair lan;
    ASSERT_TRUE(lan.ready);
    const std::string machine = MachineName();
    for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
        SCOPED_TRACE(listen);
        std::filesystem::remove_all(At("/etc/vexa/webapi-host-tls"));
        const std::unique_ptr<HostProcess> host = Start(lan, listen);
        ASSERT_TRUE(host->Started()) << host->Log();
        // [::] takes IPv6 only (0.0.0.0 beside it takes IPv4): the far end connects to the
        // host's address of that family, and may name the other in a Host header.
        const bool v6 = std::string(listen) != "0.0.0.0:0";
        const std::string at = v6 ? kHostAddress6 : kHostAddress;
        const std::string atHost = v6 ? "[" + at + "]" : at;
        const std::string other = v6 ? kHostAddress : "[" + std::string(kHostAddress6) + "]";
        const std::string port = std::to_string(host->Port());
        std::string upper = machine;
        for (char& c : upper) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        struct Case {
            std::string what;
            std::string name;        // in the URL, through the address; the certificate is checked
            std::string hostHeader;  // else, over -k
            int status;
        };
        const Case cases[] = {
            {"the address", at, "", 200},
            {"the host name", machine, "", 200},
            {"the host name with .local", machine + ".local", "", 200},
            {"the host name in capitals, with a final dot", at, upper + ".LOCAL.:" + port, 200},
            {"a loopback name", at, "localhost:" + port, 200},
            {"the machine's address of the other family", at, other + ":" + port, 200},
            {"an IPv6 address in a longer form", at, "[2001:db8:0:0:0:0:0:1]:" + port, 200},
            {"an unknown name", "rebound.example", "rebound.example:" + port, 421},
            {"the far end's address", at, std::string(kFarAddress) + ":" + port, 421},
            {"the address without the port", at, atHost, 200},
            {"the address with another port", at, atHost + ":1", 200},
            {"the host name without the port", at, machine, 200},
            {"an unknown name without the port", at, "rebound.example", 421},
            {"an IPv6 address without brackets", at, std::string(kHostAddress6) + ":" + port, 421},
            {"the name with a suffix", at, machine + ".local.example:" + port, 421},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Ran ran = Get(lan, *host, c.name, at, c.hostHeader);
            EXPECT_EQ(StatusOf(ran.output), c.status) << ran.output;
            if (c.status == 200) {
                EXPECT_NE(ran.output.find("\"success\":true"), std::string::npos) << ran.output;
            } else {
                EXPECT_NE(ran.output.find("does not serve"), std::string::npos) << ran.output;
            }
        }
        EXPECT_EQ(host->Stop(), 0) << host->Log();
    }
}

TEST_F(LanNamesTest, AnAddressAddedWhileServingIsAnsweredAndTheCertificateRenewedWithTheSameKey) {
    LanPair lan;
    ASSERT_TRUE(lan.ready);
    const std::unique_ptr<HostProcess> host = Start(lan, "0.0.0.0:0");
    ASSERT_TRUE(host->Started()) << host->Log();
    const std::string port = std::to_string(host->Port());
    const auto [namesBefore, key] = Served(lan, *host, kHostAddress);
    ASSERT_NE(namesBefore.find(std::string("IP Address:") + kHostAddress), std::string::npos)
        << namesBefore;
    ASSERT_NE(key.find("BEGIN PUBLIC KEY"), std::string::npos) << key;
    EXPECT_EQ(namesBefore.find(kAddedReached), std::string::npos) << namesBefore;

    // Refused before it is the machine's; once it is, named in a Host header over another
    // address (the address events tell), and reached directly.
    EXPECT_EQ(
        StatusOf(Get(lan, *host, kHostAddress, kHostAddress, std::string(kAddedNamed) + ":" + port)
                     .output),
        421);
    // Handshakes go on meanwhile, on several connections at once, while the pair is swapped.
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kBusyClients; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < kBusyRequests; ++j) {
                served += StatusOf(Get(lan, *host, kHostAddress, kHostAddress,
                                       std::string(kHostAddress) + ":" + port)
                                       .output) == 200;
            }
        });
    }
    ASSERT_TRUE(lan.AddHostAddress(kAddedNamed));
    ASSERT_TRUE(lan.AddHostAddress(kAddedReached));
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(served, kBusyClients * kBusyRequests);
    const Ran named =
        Get(lan, *host, kHostAddress, kHostAddress, std::string(kAddedNamed) + ":" + port);
    EXPECT_EQ(StatusOf(named.output), 200) << named.output;
    const Ran reached = Get(lan, *host, kAddedReached, kAddedReached);
    EXPECT_EQ(StatusOf(reached.output), 200) << reached.output;  // checked with the renewed one

    // Every address is served the renewed certificate, with the same key, and it is kept.
    for (const char* address : {kHostAddress, kAddedReached}) {
        SCOPED_TRACE(address);
        const auto [names, keyNow] = Served(lan, *host, address);
        for (const char* added : {kAddedNamed, kAddedReached, kHostAddress}) {
            EXPECT_NE(names.find(std::string("IP Address:") + added), std::string::npos) << names;
        }
        EXPECT_NE(names.find("DNS:" + MachineName() + ".local"), std::string::npos) << names;
        EXPECT_EQ(keyNow, key);
    }
    const Ran kept = RunCommand(
        {"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", At(kMadeCertificate)});
    EXPECT_NE(kept.output.find(std::string("IP Address:") + kAddedReached), std::string::npos)
        << kept.output;
    EXPECT_NE(host->Log().find("renewed the self-signed TLS certificate"), std::string::npos)
        << host->Log();
    EXPECT_EQ(host->Stop(), 0) << host->Log();
}

TEST_F(LanNamesTest, AllowHostAddsToTheMachinesNames) {
    LanPair lan;
    ASSERT_TRUE(lan.ready);
    const std::unique_ptr<HostProcess> host =
        Start(lan, "0.0.0.0:0", {"--allow-host", "Nas.Example.Org"});
    ASSERT_TRUE(host->Started()) << host->Log();
    // Named by the certificate too, so a client checks it as it would any other.
    const Ran allowed = Get(lan, *host, "nas.example.org", kHostAddress);
    EXPECT_EQ(StatusOf(allowed.output), 200) << allowed.output;
    const Ran machine = Get(lan, *host, MachineName(), kHostAddress);
    EXPECT_EQ(StatusOf(machine.output), 200) << machine.output;
    const Ran other =
        Get(lan, *host, "example.org", kHostAddress, "example.org:" + std::to_string(host->Port()));
    EXPECT_EQ(StatusOf(other.output), 421) << other.output;
    EXPECT_EQ(host->Stop(), 0) << host->Log();
}

}  // namespace
