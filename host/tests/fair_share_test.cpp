// webapi-host's share of connections, on loopback with a client address per 127.0.0.N: one
// address holds at most --max-connections-per-client connections, and a full host makes room for
// a new connection by closing the one that has waited longest for its request, else the one idle
// the longest, and closes the new one only when every connection is busy; under a descriptor
// limit below --max-connections, the host is full at what fits.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "fewer_cores.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// Long enough for the host to have closed a connection it closes at once.
constexpr milliseconds kAtOnce{1000};
// How long the host takes to have accepted a new connection.
constexpr milliseconds kAccepted{200};
// How long the host takes from the access line of an answer to counting its connection as idle:
// the same handler, without a wait, but its thread may lose its processor in between.
constexpr milliseconds kNotedIdle{20};
// How long a call of the fake module's "sleep" takes, which keeps its connection busy.
constexpr int kCallMs = 1000;
// A slow reader: answers asked for, more than the host can hand to the kernel, and the little
// room that the reader makes for them.
constexpr int kManyAnswers = 1000;
constexpr int kSmallReceiveBuffer = 1024;

std::vector<std::string> operator+(std::vector<std::string> first,
                                   const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Whether the host has closed fd by now, without waiting.
bool IsClosed(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

class FairShareTest : public RunningHostTest {
protected:
    std::string Get() const {
        return std::string("GET ") + kGetTarget + " HTTP/1.1\r\nHost: " + host_->HostHeader() +
               "\r\n\r\n";
    }
    // A connection from source that asks for "get" and reads its answer; it stays open. The
    // client may read the answer before the host has finished with it, and under load the next
    // connection could be idle first: this returns once the host counts this one as idle.
    int Served(const std::string& source) const {
        const int fd = ConnectFrom(source, host_->Port());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(SendAll(fd, Get()));
        EXPECT_EQ(StatusOf(ReadAnswers(fd, seconds(5))), 200) << "from " << source;
        const std::string client = " " + source + ":" + std::to_string(LocalPort(fd)) + " ";
        const auto deadline = std::chrono::steady_clock::now() + seconds(5);
        while (!Logged(client) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_TRUE(Logged(client)) << "no access line for " << client << "\n" << host_->Log();
        std::this_thread::sleep_for(kNotedIdle);
        return fd;
    }
    // A connection from source that sends text and nothing more.
    int Sending(const std::string& source, const std::string& text) const {
        const int fd = ConnectFrom(source, host_->Port());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(text.empty() || SendAll(fd, text));
        std::this_thread::sleep_for(kAccepted);
        return fd;
    }
    // A connection from source that asks for "get" and is closed with no answer.
    void Refused(const std::string& source) const {
        const int fd = ConnectFrom(source, host_->Port());
        ASSERT_GE(fd, 0);  // the kernel accepts it; the host closes it
        SendAll(fd, Get());
        const std::string answer = ReadAnswers(fd, kAtOnce);
        EXPECT_EQ(answer, "") << "from " << source;
        EXPECT_TRUE(ClosedWithin(fd, kAtOnce)) << "from " << source;
        close(fd);
    }
    // A call of the fake module that takes ms; such calls run one after the other, and each
    // connection waits on the host meanwhile.
    std::string Call(int ms) const {
        const std::string body =
            R"({"api":"Test.Fake","version":1,"method":"sleep","params":{"ms":)" +
            std::to_string(ms) + "}}";
        return "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    bool Logged(const std::string& text) const {
        return host_->Log().find(text) != std::string::npos;
    }
};

TEST_F(FairShareTest, OneAddressHoldsAtMostItsShareAndOthersAreNotHeldUp) {
    constexpr int kShare = 4;
    StartHost({"--max-connections-per-client", std::to_string(kShare)});
    const std::string greedy = "127.0.0.2";
    std::vector<int> held;
    for (int i = 0; i < kShare; ++i) {
        held.push_back(Sending(greedy, ""));
    }
    Refused(greedy);
    EXPECT_TRUE(Logged("refused a connection from " + greedy + ":")) << host_->Log();
    EXPECT_TRUE(Logged(std::to_string(kShare) + " connections of this client are open"))
        << host_->Log();
    // The held ones are not touched, and other addresses hold their own share.
    std::vector<int> others;
    for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
        for (int i = 0; i < kShare; ++i) {
            others.push_back(Served(other));
        }
        Refused(other);
    }
    for (const int fd : held) {
        EXPECT_FALSE(IsClosed(fd));
    }
    // A closed connection gives its place back to its address.
    close(held.back());
    held.pop_back();
    std::this_thread::sleep_for(kAccepted);
    held.push_back(Served(greedy));
    Refused(greedy);
    for (const int fd : held) {
        close(fd);
    }
    for (const int fd : others) {
        close(fd);
    }
}

TEST_F(FairShareTest, AFullHostClosesTheLongestWaitingForItsRequestThenTheLongestIdle) {
    constexpr int kPlaces = 5;
    StartHost({"--max-connections", std::to_string(kPlaces)});
    struct Held {
        std::string name;
        std::string source;
        int fd = -1;
    };
    const std::string halfHeader =
        std::string("GET ") + kGetTarget + " HTTP/1.1\r\nHost: " + host_->HostHeader() + "\r\n";
    const std::string halfBody =
        "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() +
        "\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{";
    // Filled in this order, each from an address of its own.
    std::vector<Held> held = {
        {"idle first", "127.0.0.11"},  {"half a header", "127.0.0.12"},
        {"idle second", "127.0.0.13"}, {"silent", "127.0.0.14"},
        {"half a body", "127.0.0.15"},
    };
    held[0].fd = Served(held[0].source);
    held[1].fd = Sending(held[1].source, halfHeader);
    held[2].fd = Served(held[2].source);
    held[3].fd = Sending(held[3].source, "");
    held[4].fd = Sending(held[4].source, halfBody);

    // Each new connection is served, in the place of: first those that wait for their request,
    // the one that waited longest first; then the idle ones, the one idle longest first. The new
    // ones, answered, are idle after those held before.
    const char* const order[] = {"half a header", "silent", "half a body", "idle first",
                                 "idle second",   "new 1",  "new 2"};
    for (size_t i = 0; i < std::size(order); ++i) {
        const Held fresh{"new " + std::to_string(i + 1), "127.0.0." + std::to_string(21 + i)};
        SCOPED_TRACE(fresh.name + " takes the place of " + order[i]);
        held.push_back(fresh);
        held.back().fd = Served(fresh.source);
        for (Held& other : held) {
            if (other.fd < 0 || other.name == fresh.name) {
                continue;
            }
            if (other.name != order[i]) {
                EXPECT_FALSE(IsClosed(other.fd)) << other.name;
                continue;
            }
            EXPECT_TRUE(ClosedWithin(other.fd, kAtOnce)) << other.name;
            EXPECT_TRUE(Logged("closed the connection of " + other.source + ":" +
                               std::to_string(LocalPort(other.fd)) + " to make room for a new one"))
                << host_->Log();
            close(other.fd);
            other.fd = -1;
        }
    }
    for (const Held& other : held) {
        if (other.fd >= 0) {
            close(other.fd);
        }
    }
}

// The host hands its connections to its I/O threads in turn, and each thread keeps its own:
// with one place more than twice the threads, each new connection goes to another thread than
// the one it is to take the place of, and the choice must look across all of them.
TEST_F(FairShareTest, AFullHostLooksAcrossAllItsIoThreadsForTheConnectionToClose) {
    constexpr int kThreads = 3;  // or as many as there are cores, at least 2
    constexpr int kPlaces = 2 * kThreads + 1;
    {
        FewerCores fewer(kThreads);
        host_ = std::make_unique<HostProcess>(
            root_, std::vector<std::string>{"--max-connections", std::to_string(kPlaces)});
    }
    ASSERT_TRUE(host_->Started()) << host_->Log();
    struct Held {
        std::string source;
        int fd = -1;
    };
    // Idle ones first, in this order, then the newest: one that sends nothing.
    std::vector<Held> held;
    for (int i = 0; i + 1 < kPlaces; ++i) {
        held.push_back({"127.0.0." + std::to_string(61 + i)});
        held.back().fd = Served(held.back().source);
    }
    held.push_back({"127.0.0.70"});
    held.back().fd = Sending(held.back().source, "");
    // The silent one goes first, though it came last; then the idle ones, the longest first.
    const std::vector<size_t> order = {kPlaces - 1, 0, 1, 2, 3};
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string fresh = "127.0.0." + std::to_string(81 + i);
        const Held& expected = held[order[i]];
        SCOPED_TRACE(fresh + " takes the place of " + expected.source);
        const int fd = Served(fresh);
        EXPECT_TRUE(ClosedWithin(expected.fd, kAtOnce));
        EXPECT_TRUE(Logged("closed the connection of " + expected.source + ":" +
                           std::to_string(LocalPort(expected.fd)) + " to make room for a new one"))
            << host_->Log();
        for (size_t later = i + 1; later < order.size(); ++later) {
            EXPECT_FALSE(IsClosed(held[order[later]].fd)) << held[order[later]].source;
        }
        held.push_back({fresh, fd});
    }
    for (const Held& each : held) {
        close(each.fd);
    }
}

// Connections that come and go on every I/O thread at once, most of them making room in a full
// host for the next, leave its count of connections as it was: afterwards the host takes exactly
// its places again, and makes room past them.
TEST_F(FairShareTest, ConnectionsComingAndGoingOnEveryThreadLeaveTheCountOfPlacesRight) {
    constexpr int kPlaces = 6;
    constexpr int kClients = 8;
    constexpr int kRounds = 40;
    StartHost(ManyConnectionsPerClient() +
              std::vector<std::string>{"--max-connections", std::to_string(kPlaces)});
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c] {
            // Each client holds two connections at a time, more than the places in all.
            int previous = -1;
            for (int round = 0; round < kRounds; ++round) {
                const int fd = Connect(host_->Port());
                if (fd >= 0 && (round + c) % 2 == 0) {  // else silent, until closed
                    SendAll(fd, Get());
                    ReadAnswers(fd, milliseconds(500));  // or closed to make room
                }
                if (previous >= 0) {
                    close(previous);
                }
                previous = fd;
            }
            if (previous >= 0) {
                close(previous);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    std::this_thread::sleep_for(kAccepted);  // the host has seen every one of them close
    EXPECT_TRUE(Logged("to make room for a new one")) << "the host was full meanwhile";

    std::vector<int> silent;
    for (int i = 0; i < kPlaces; ++i) {
        silent.push_back(Connect(host_->Port()));
        ASSERT_GE(silent.back(), 0);
    }
    std::this_thread::sleep_for(kAccepted);
    for (int i = 0; i < kPlaces; ++i) {
        EXPECT_FALSE(IsClosed(silent[i])) << "place " << i << " of " << kPlaces;
    }
    // One more: the first of them makes room, and only it.
    const int served = Served("127.0.0.1");
    EXPECT_TRUE(ClosedWithin(silent.front(), kAtOnce));
    for (int i = 1; i < kPlaces; ++i) {
        EXPECT_FALSE(IsClosed(silent[i])) << "place " << i << " of " << kPlaces;
    }
    for (const int fd : silent) {
        close(fd);
    }
    close(served);
}

TEST_F(FairShareTest, AFullHostWhoseConnectionsAreAllBusyClosesTheNewOne) {
    constexpr int kPlaces = 3;
    StartHost(WithFakeModule() +
              std::vector<std::string>{"--max-connections", std::to_string(kPlaces)});
    std::vector<int> busy;
    for (int i = 0; i < kPlaces; ++i) {
        busy.push_back(Sending("127.0.0." + std::to_string(31 + i), Call(kCallMs)));
    }
    Refused("127.0.0.40");
    EXPECT_TRUE(Logged("refused a connection from 127.0.0.40:")) << host_->Log();
    EXPECT_TRUE(Logged("all " + std::to_string(kPlaces) + " connections are busy")) << host_->Log();
    // Once the first call is answered, its connection is idle, and gives its place away.
    EXPECT_EQ(StatusOf(ReadAnswers(busy.front(), seconds(5))), 200);
    const int served = Served("127.0.0.41");
    EXPECT_TRUE(ClosedWithin(busy.front(), kAtOnce));
    // The calls in progress are answered all the same.
    for (size_t i = 1; i < busy.size(); ++i) {
        EXPECT_EQ(StatusOf(ReadAnswers(busy[i], seconds(10))), 200) << i;
    }
    for (const int fd : busy) {
        close(fd);
    }
    close(served);
}

TEST_F(FairShareTest, AFullHostClosesAConnectionSlowToReadItsAnswerOnlyWhenNoneIsIdle) {
    constexpr int kPlaces = 3;
    StartHost(WithFakeModule() +
              std::vector<std::string>{"--max-connections", std::to_string(kPlaces)});
    // A reader that takes in a few bytes at a time: many answers asked for, none read.
    const int slow = ConnectFrom("127.0.0.51", host_->Port(), kSmallReceiveBuffer);
    ASSERT_GE(slow, 0);
    std::string asks;
    for (int i = 0; i < kManyAnswers; ++i) {
        asks += "GET /app.js HTTP/1.1\r\nHost: " + host_->HostHeader() + "\r\n\r\n";
    }
    ASSERT_TRUE(SendAll(slow, asks));
    const int busy = Sending("127.0.0.52", Call(kCallMs));
    const int idle = Served("127.0.0.53");
    std::this_thread::sleep_for(kAccepted);

    // The idle one goes first, though the slow reader came before it.
    const int later = Sending("127.0.0.54", Call(kCallMs));
    EXPECT_TRUE(ClosedWithin(idle, kAtOnce));
    EXPECT_FALSE(IsClosed(slow));
    // With the others busy with their calls, the slow reader goes.
    const int last = Served("127.0.0.55");
    EXPECT_TRUE(Logged("closed the connection of 127.0.0.51:" + std::to_string(LocalPort(slow)) +
                       " to make room for a new one: it was reading its answer"))
        << host_->Log();
    EXPECT_FALSE(IsClosed(busy));
    EXPECT_FALSE(IsClosed(later));
    for (const int fd : {busy, later}) {
        EXPECT_EQ(StatusOf(ReadAnswers(fd, seconds(10))), 200);
    }
    for (const int fd : {slow, busy, idle, later, last}) {
        close(fd);
    }
}

// prlimit's limit for the host: below --max-connections (512), and above what it needs itself.
constexpr int kDescriptors = 64;

TEST_F(FairShareTest, UnderALowDescriptorLimitAFullHostStillMakesRoomForAPromptClient) {
    const std::string limit =
        "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors);
    {
        // The host keeps descriptors for each of its threads, one per core: two, as in CI.
        FewerCores two(2);
        host_ = std::make_unique<HostProcess>(root_, ManyConnectionsPerClient(),
                                              std::vector<std::string>{"prlimit", limit});
    }
    ASSERT_TRUE(host_->Started()) << host_->Log();
    const std::string log = host_->Log();
    const std::regex said("the descriptor limit is " + std::to_string(kDescriptors) +
                          ": at most (\\d+) connections at once, not 512 \\(--max-connections\\)");
    std::smatch fits;
    ASSERT_TRUE(std::regex_search(log, fits, said)) << log;
    const int fit = std::stoi(fits[1]);
    EXPECT_GT(fit, 0);
    EXPECT_LT(fit, kDescriptors);
    EXPECT_EQ(log.find("the descriptor limit", fits.position(0) + 1), std::string::npos)
        << "said once: " << log;

    // As many silent connections as the host may have descriptors: those past what fits take
    // the places of the ones before them.
    std::vector<int> silent;
    for (int i = 0; i < kDescriptors; ++i) {
        silent.push_back(Connect(host_->Port()));
        ASSERT_GE(silent.back(), 0);
        // A sanitizer's own checks take descriptors too (a pipe to test memory): under one, the
        // connections come at a pace at which those they evict are closed first, so that the
        // process never lacks one for a check, which it would report as a fault.
        if (VEXA_SANITIZED) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::this_thread::sleep_for(kAccepted);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->Get(kGetTarget).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(1)) << host_->Log();
    int closed = 0;
    for (const int fd : silent) {
        closed += IsClosed(fd);
        close(fd);
    }
    EXPECT_GE(closed, kDescriptors - fit) << "closed to make room";
    EXPECT_TRUE(Logged("to make room for a new one: it waited for its whole request"))
        << host_->Log();
}

TEST_F(FairShareTest, ADescriptorLimitThatLeavesNoRoomForConnectionsStopsTheStart) {
    HostProcess host(root_, {}, {"prlimit", "--nofile=24:24"});
    EXPECT_FALSE(host.Started());
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Log().find("the descriptor limit is 24, and the host needs "), std::string::npos)
        << host.Log();
}

}  // namespace
