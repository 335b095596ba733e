// The limits that count per client against neighbours that rotate their IPv6 addresses: the
// token brake, the refusal log and the connection cap, each per /64, /56 and /48 too. The real
// host serves [::1] in a network namespace of the test's own, where the whole of 2001:db8:64::/48
// is local, so that the test's clients connect from any address of it; they run on a thread of
// the test that has entered the namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "commands.h"
#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
constexpr char kToken[] = "prefix-t0ken-4f2a91c0d7";
constexpr char kLocalPrefix[] = "2001:db8:64::/48";
// Long enough for the host to have closed a connection that it closes at once.
constexpr milliseconds kAtOnce{1000};
// How long the host takes to have accepted a new connection.
constexpr milliseconds kAccepted{200};

// A network namespace with loopback up and kLocalPrefix local on it: a socket there may be bound
// to any address of the prefix, and reaches [::1] from it.
class PrefixSpace {
public:
    PrefixSpace() {
        static std::atomic<int> count{0};
        name_ = "vexa-pfx-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        const std::string in = "ip -n " + name_ + " ";
        ready = std::system(("ip netns add " + name_ + " && " + in + "link set lo up && " + in +
                             "-6 route add local " + kLocalPrefix + " dev lo && ip netns exec " +
                             name_ + " sysctl -qw net.ipv6.ip_nonlocal_bind=1")
                                .c_str()) == 0;
    }
    ~PrefixSpace() { std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str()); }
    PrefixSpace(const PrefixSpace&) = delete;
    PrefixSpace& operator=(const PrefixSpace&) = delete;

    std::vector<std::string> Wrapper() const { return {"ip", "netns", "exec", name_}; }
    // Runs body on a thread inside the namespace, where the sockets it makes belong. False when
    // the thread could not enter it.
    bool Inside(const std::function<void()>& body) const {
        bool entered = false;
        std::thread([&] {
            const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                close(fd);
            }
            if (entered) {
                body();
            }
        }).join();
        return entered;
    }
    bool ready = false;

private:
    std::string name_;
};

// A connection to [::1]:port from source, or -1.
int ConnectFrom6(const std::string& source, int port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    if (fd < 0 || inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// The address of prefix (which ends in "::" or ":") numbered n, in hex.
std::string Numbered(const std::string& prefix, int n) {
    char hex[8];
    snprintf(hex, sizeof(hex), "%x", n);
    return prefix + hex;
}

class PrefixLimitsTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        const std::string why = WhyNoNamespaces();
        if (!why.empty()) {
            if (std::getenv("CI") != nullptr || std::getenv("VEXA_REQUIRE_NETNS") != nullptr) {
                FAIL() << "CI runs as root and must make network namespaces: " << why;
            }
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(space_.ready);
        WriteFile("/token", std::string(kToken) + "\n", 0600);
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Stop(), 0) << host_->Log();
        }
        TempRootTest::TearDown();
    }
    void Start(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--listen", "[::1]:0"};
        args.insert(args.end(), more.begin(), more.end());
        host_ = std::make_unique<HostProcess>(root_, args, space_.Wrapper());
        ASSERT_TRUE(host_->Started()) << host_->Log();
    }
    std::vector<std::string> WithToken() const { return {"--token-file", At("/token")}; }

    struct Reply {
        int status = 0;
        std::string text;
    };
    // A "get" from source bearing token, on a fresh connection; inside the namespace.
    Reply Get(const std::string& source, const std::string& token) const {
        Reply reply;
        const int fd = ConnectFrom6(source, host_->Port());
        EXPECT_GE(fd, 0) << "connecting from " << source;
        if (fd < 0) {
            return reply;
        }
        EXPECT_TRUE(SendAll(fd, std::string("GET ") + kGetTarget + " HTTP/1.1\r\nHost: [::1]:" +
                                    std::to_string(host_->Port()) + "\r\nAuthorization: Bearer " +
                                    token + "\r\nConnection: close\r\n\r\n"));
        reply.text = ReadAnswers(fd, seconds(5));
        reply.status = StatusOf(reply.text);
        close(fd);
        return reply;
    }
    bool Logged(const std::string& text) const {
        return host_->Log().find(text) != std::string::npos;
    }

    PrefixSpace space_;
    std::unique_ptr<HostProcess> host_;
};

TEST_F(PrefixLimitsTest, AddressesRotatedWithinA64GetTheGuessesOfAFewAndTheNext64IsNotBraked) {
    Start(WithToken());
    const std::string segment = "2001:db8:64:1::";
    std::vector<int> guesser;
    std::vector<int> rotated;
    Reply neighbour;
    Reply braked;
    Reply sibling;
    ASSERT_TRUE(space_.Inside([&] {
        // One address alone: its own five are compared, and it brakes only itself.
        for (int i = 0; i < 10; ++i) {
            guesser.push_back(Get(segment + "a", "wrong-" + std::to_string(i)).status);
        }
        neighbour = Get(segment + "b", kToken);
        // A new address for each guess: the /64's budget of 20 holds, of which ::a used 5.
        for (int i = 1; i <= 100; ++i) {
            rotated.push_back(Get(Numbered(segment + "1:", i), "wrong").status);
        }
        braked = Get(segment + "c", kToken);
        sibling = Get("2001:db8:64:2::c", kToken);
    }));
    EXPECT_EQ(guesser, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429, 429, 429}));
    EXPECT_EQ(neighbour.status, 200) << "one braked address brakes no neighbour";
    std::vector<int> expected(100, 429);
    std::fill(expected.begin(), expected.begin() + 15, 401);
    EXPECT_EQ(rotated, expected);
    EXPECT_EQ(braked.status, 429) << braked.text;
    EXPECT_NE(braked.text.find("too many wrong tokens from 2001:db8:64:1::/64: wait "),
              std::string::npos)
        << braked.text;
    EXPECT_EQ(sibling.status, 200) << "the next /64 is not braked: " << sibling.text;
    EXPECT_EQ(host_->Log().find(kToken), std::string::npos) << "the token is never logged";
}

TEST_F(PrefixLimitsTest, RefusalsFromAddressesRotatedWithinA64AreLoggedAsA64s) {
    constexpr int kRefused = 300;
    constexpr int kLinesOfA64 = 40;  // a second: 4 addresses' 10
    Start(WithToken());
    const std::string segment = "2001:db8:64:3::";
    int refused = 0;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(space_.Inside([&] {
        for (int i = 1; i <= kRefused; ++i) {
            const int status = Get(Numbered(segment, i), "wrong").status;
            refused += status == 401 || status == 429;
        }
    }));
    // The burst spans this many windows of a second, at most.
    const long windows =
        std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - begin).count() + 2;
    ASSERT_EQ(refused, kRefused);
    ASSERT_EQ(host_->Stop(), 0) << host_->Log();  // the counts left are told at the end
    const std::string log = host_->Log();
    host_.reset();
    long lines = 0;
    for (size_t at = log.find(" [" + segment); at != std::string::npos;
         at = log.find(" [" + segment, at + 1)) {
        ++lines;
    }
    const std::regex leftOut(R"(left out (\d+) refused line\(s\) from 2001:db8:64:3::/64: over )" +
                             std::to_string(kLinesOfA64) + " a second");
    long told = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), leftOut);
         it != std::sregex_iterator(); ++it) {
        told += std::stol((*it)[1]);
    }
    EXPECT_LE(lines, kLinesOfA64 * windows) << log.substr(0, 4000);
    EXPECT_GT(told, 0) << log.substr(0, 4000);
    EXPECT_EQ(lines + told, kRefused) << "every refusal is logged or counted";
}

TEST_F(PrefixLimitsTest, TheConnectionsOfA64AndA56AreCappedAtTheirScaleOfWhatOneAddressMayHold) {
    // Per address 2: per /64 8, per /56 16, per /48 32.
    Start({"--max-connections-per-client", "2"});
    struct Step {
        std::string from;
        bool kept;
        const char* why;  // of a refusal, in the log
    };
    std::vector<Step> steps;
    for (int i = 1; i <= 8; ++i) {
        steps.push_back({Numbered("2001:db8:64:4::", i), true, nullptr});
    }
    steps.push_back({"2001:db8:64:4::ff", false, "8 connections of 2001:db8:64:4::/64 are open"});
    for (int i = 1; i <= 8; ++i) {
        steps.push_back({Numbered("2001:db8:64:5::", i), true, nullptr});
    }
    steps.push_back({"2001:db8:64:6::1", false, "16 connections of 2001:db8:64::/56 are open"});
    steps.push_back({"2001:db8:64:106::1", true, nullptr});  // another /56 of the /48
    steps.push_back({"2001:db8:64:106::1", true, nullptr});
    steps.push_back({"2001:db8:64:106::1", false, "2 connections of this client are open"});
    std::vector<int> held;
    std::vector<std::string> outcome;
    ASSERT_TRUE(space_.Inside([&] {
        for (const Step& step : steps) {
            const int fd = ConnectFrom6(step.from, host_->Port());
            if (fd < 0) {
                outcome.push_back(step.from + " could not connect");
                continue;
            }
            held.push_back(fd);
            std::this_thread::sleep_for(step.kept ? milliseconds(20) : kAccepted);
            if (!step.kept) {
                outcome.push_back(step.from + (ClosedWithin(fd, kAtOnce) ? " refused" : " kept"));
            }
        }
        std::this_thread::sleep_for(kAccepted);
        // Each kept one is served: a request on it is answered.
        for (size_t i = 0; i < steps.size() && i < held.size(); ++i) {
            if (!steps[i].kept) {
                continue;
            }
            const bool sent = SendAll(
                held[i], std::string("GET ") + kGetTarget + " HTTP/1.1\r\nHost: [::1]\r\n\r\n");
            const int status = sent ? StatusOf(ReadAnswers(held[i], seconds(5))) : 0;
            outcome.push_back(steps[i].from + (status == 200 ? " kept" : " refused"));
        }
    }));
    for (const int fd : held) {
        close(fd);
    }
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        if (!step.kept) {
            expected.push_back(step.from + " refused");
        }
    }
    for (const Step& step : steps) {
        if (step.kept) {
            expected.push_back(step.from + " kept");
        }
    }
    EXPECT_EQ(outcome, expected);
    for (const Step& step : steps) {
        if (step.why != nullptr) {
            EXPECT_TRUE(Logged("refused a connection from [" + step.from + "]:")) << host_->Log();
            EXPECT_TRUE(Logged(step.why)) << host_->Log();
        }
    }
}

}  // namespace
