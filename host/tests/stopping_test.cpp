// How webapi-host stops, and what it does with its other signals, as the real process with
// service scripts in its temporary root: slow ones whose answers must still go out, hanging ones
// that the grace time gives up, many clients at once; and one host per root.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "access_lines.h"
#include "host_process.h"
#include "processes.h"
#include "raw_client.h"
#include "temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// The service script's start: it says so in the root, then takes its time.
constexpr char kSlowStart[] =
    "[ \"$1\" = start ] && { : > \"$VEXA_ROOT/started\"; sleep 2; }\nexit 0";
// Hangs; the stand-in kills it at its 5 s limit, long after the grace times used here.
constexpr char kHangingStart[] =
    "[ \"$1\" = start ] && { : > \"$VEXA_ROOT/started\"; exec sleep 30; }\nexit 0";
constexpr milliseconds kSettle{100};  // for a signal to be taken

class StoppingTest : public TempRootTest {
protected:
    // A "set" that starts the tunnel service (a user name not stored yet), on a thread of its
    // own, once the script runs.
    std::future<HostProcess::Answer> SetInFlight(const HostProcess& host) {
        unlink(At("/started").c_str());
        const std::string user = "user" + std::to_string(++sets_);
        auto answer = std::async(std::launch::async, [&host, user] {
            return host.Call("set", SetParams(true, user.c_str(), false));
        });
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!Exists("/started") && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_TRUE(Exists("/started")) << "the service script runs";
        return answer;
    }
    // Whether the host takes new connections no longer, within wait.
    static bool RefusesWithin(const HostProcess& host, milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        do {
            const int fd = Connect(host.Port());
            if (fd < 0) {
                return true;
            }
            close(fd);
            std::this_thread::sleep_for(milliseconds(10));
        } while (Clock::now() < deadline);
        return false;
    }
    int sets_ = 0;
};

TEST_F(StoppingTest, ASlowCallInFlightIsAnsweredAndTheHostThenExitsZero) {
    ServiceScript("vexatunnel", kSlowStart);
    for (int stop : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop));
        HostProcess host(root_);
        ASSERT_TRUE(host.Started()) << host.Log();
        auto answer = SetInFlight(host);
        const auto stopped = Clock::now();
        kill(host.Pid(), stop);
        EXPECT_TRUE(RefusesWithin(host, milliseconds(1000))) << "stops accepting at once";
        const HostProcess::Answer set = answer.get();
        EXPECT_EQ(set.status, 200) << set.text;
        EXPECT_EQ(set.body["success"], true) << set.text;
        EXPECT_EQ(host.Wait(), 0) << host.Log();
        EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(4)) << host.Log();
        EXPECT_EQ(host.Log().find("given up"), std::string::npos) << host.Log();
        // The access line tells the status sent.
        const std::vector<AccessEntry> entries = AccessEntries(host.Log());
        EXPECT_NE(
            FindEntry(entries, "POST", "/webapi", "200", "VEXA.Core.Network.IPv6Tunnel set ok"),
            nullptr)
            << host.Log();
    }
}

TEST_F(StoppingTest, AHangingCallIsGivenUpAfterTheGraceAndTheHostStillExitsZero) {
    ServiceScript("vexatunnel", kHangingStart);
    HostProcess host(root_, {"--shutdown-grace", "1"});
    ASSERT_TRUE(host.Started()) << host.Log();
    auto answer = SetInFlight(host);
    // A "get" that waits in the module's queue behind the "set", which runs alone.
    auto queued = std::async(std::launch::async, [&host] { return host.Get(kGet); });
    std::this_thread::sleep_for(kSettle);
    const auto stopped = Clock::now();
    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Log();
    const auto took = Clock::now() - stopped;
    EXPECT_GE(took, milliseconds(900)) << "the call had its grace";
    EXPECT_LT(took, milliseconds(3000)) << "and no more";
    EXPECT_EQ(answer.get().status, 0) << "no answer, the connection ends";
    EXPECT_EQ(queued.get().status, 0) << "neither for the call that waited";
    EXPECT_NE(host.Log().find("calls still running after 1000 ms were given up"), std::string::npos)
        << host.Log();
    // The access lines say so: no status was sent.
    const std::vector<AccessEntry> entries = AccessEntries(host.Log());
    ASSERT_EQ(entries.size(), 2u) << host.Log();
    EXPECT_NE(FindEntry(entries, "POST", "/webapi", "aborted", "-"), nullptr) << host.Log();
    EXPECT_NE(FindEntry(entries, "GET", kGet, "aborted", "-"), nullptr) << host.Log();
}

TEST_F(StoppingTest, AHungModuleHoldsTheStopNoLongerThanTheGraceAndEndsWithTheHost) {
    HostProcess host(root_, {"--shutdown-grace", "1", "--module", FAKE_MODULE});
    ASSERT_TRUE(host.Started()) << host.Log();
    const std::string hang =
        R"({"api":"Test.Fake","version":1,"method":"get","params":{"ms":60000}})";
    auto hung = std::async(std::launch::async, [&host, &hang] { return host.Post(hang); });
    // Its module's process, which runs the call: the launcher's child, the host's grandchild.
    std::this_thread::sleep_for(kSettle);
    const std::string log = host.Log();
    const std::string runs = "runs in process ";
    const size_t at = log.find(runs);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t module = static_cast<pid_t>(atoi(log.c_str() + at + runs.size()));
    const auto stopped = Clock::now();
    kill(host.Pid(), SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Log();
    const auto took = Clock::now() - stopped;
    EXPECT_GE(took, milliseconds(900)) << "the call had its grace";
    // At most a second more (sanitizers take their time to exit too).
    EXPECT_LT(took, milliseconds(VEXA_SANITIZED ? 3000 : 2000));
    EXPECT_EQ(hung.get().status, 0);
    // The module's process ends with the host, whatever its call does.
    EXPECT_TRUE(EndedWithin(module, milliseconds(1000))) << "process " << module;
}

// The root lock is held by the host's launcher: a host that has stopped has let it go, with
// its launcher, so that the next host on the root starts at once.
TEST_F(StoppingTest, AHostStartedRightAfterAnotherStoppedOnTheSameRootStarts) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        HostProcess host(root_);
        ASSERT_TRUE(host.Started()) << host.Log();
        EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
}

TEST_F(StoppingTest, ASecondSignalEndsAHostThatWaitsForAHangingCallAtOnce) {
    ServiceScript("vexatunnel", kHangingStart);
    HostProcess host(root_);  // the default grace: 10 s
    ASSERT_TRUE(host.Started()) << host.Log();
    auto answer = SetInFlight(host);
    kill(host.Pid(), SIGTERM);
    std::this_thread::sleep_for(kSettle);
    const auto second = Clock::now();
    kill(host.Pid(), SIGINT);
    EXPECT_EQ(host.Wait(), 1) << host.Log();
    // At once, against the 10 s of grace (sanitizers take their time to exit too).
    EXPECT_LT(Clock::now() - second, milliseconds(3000));
    EXPECT_NE(host.Log().find("stopping at once on a second Interrupt"), std::string::npos)
        << host.Log();
    EXPECT_EQ(answer.get().status, 0);
}

TEST_F(StoppingTest, UnderLoadEveryRequestIsAnsweredWholeOrRefusedAndTheSlowCallAnswered) {
    ServiceScript("vexatunnel", kSlowStart);
    HostProcess host(root_);
    ASSERT_TRUE(host.Started()) << host.Log();
    constexpr int kClients = 8;
    std::atomic<bool> stopped{false};
    std::atomic<int> answered{0};
    std::atomic<int> afterStop{0};
    std::vector<std::future<std::vector<int>>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::async(std::launch::async, [&] {
            std::vector<int> odd;  // statuses other than 200 and "refused"
            while (true) {
                const bool late = stopped.load();
                const HostProcess::Answer got = host.Get(kGet);
                if (got.status == 200) {
                    ++answered;
                    afterStop += late ? 1 : 0;
                } else if (got.status != 0) {
                    odd.push_back(got.status);
                } else if (late) {
                    return odd;  // refused: the host has stopped accepting
                }
            }
        }));
    }
    auto set = SetInFlight(host);
    kill(host.Pid(), SIGTERM);
    stopped = true;
    EXPECT_EQ(set.get().status, 200);
    EXPECT_EQ(host.Wait(), 0) << host.Log();
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), std::vector<int>());
    }
    EXPECT_GT(answered.load(), kClients) << "the clients were served before the stop";
    // Every call that was read got its answer: none is logged aborted.
    for (const AccessEntry& entry : AccessEntries(host.Log())) {
        EXPECT_NE(entry.status, "aborted") << entry.line;
        EXPECT_NE(entry.status, "malformed") << entry.line;
    }
}

TEST_F(StoppingTest, HupReloadsTheTokenAndTheOtherSignalsAreIgnored) {
    const std::string first = "first-token-0123456789";
    const std::string second = "second-token-0123456789";
    WriteFile("/token", first + "\n", 0600);
    HostProcess host(root_, {"--token-file", At("/token")});
    ASSERT_TRUE(host.Started()) << host.Log();
    const auto status = [&host](const std::string& token) {
        return host.Get(kGet, {{"Authorization", "Bearer " + token}}).status;
    };
    EXPECT_EQ(status(first), 200);
    for (int ignored : {SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP}) {
        SCOPED_TRACE(strsignal(ignored));
        kill(host.Pid(), ignored);
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(status(first), 200) << host.Log();
    }
    WriteFile("/token", second + "\n", 0600);
    kill(host.Pid(), SIGHUP);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(status(second), 200) << host.Log();
    EXPECT_EQ(status(first), 401);
    // A token file that can't be read now leaves the token in use.
    chmod(At("/token").c_str(), 0644);
    kill(host.Pid(), SIGHUP);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(status(second), 200);
    EXPECT_NE(host.Log().find("has mode 0644"), std::string::npos) << host.Log();
    EXPECT_NE(host.Log().find("the token in use stays"), std::string::npos) << host.Log();
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(StoppingTest, OneHostPerRootAndALockLeftByAKilledHostDoesNotBlock) {
    HostProcess first(root_);
    ASSERT_TRUE(first.Started()) << first.Log();
    EXPECT_EQ(ReadFile("/run/webapi-host.lock"), std::to_string(first.Pid()) + "\n");
    {
        HostProcess second(root_);
        EXPECT_FALSE(second.Started());
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Log().find("another webapi-host (PID " + std::to_string(first.Pid()) +
                                    ") serves the root " + root_),
                  std::string::npos)
            << second.Log();
    }
    EXPECT_EQ(first.Get(kGet).status, 200) << "the first one serves on";
    kill(first.Pid(), SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    HostProcess third(root_);
    ASSERT_TRUE(third.Started()) << third.Log();
    EXPECT_EQ(third.Get(kGet).status, 200);
    EXPECT_EQ(ReadFile("/run/webapi-host.lock"), std::to_string(third.Pid()) + "\n");
    EXPECT_EQ(third.Stop(), 0);
}

}  // namespace
