// Each module in a process of its own, through the real host: its calls run there, never on the
// host's I/O threads; a module process that dies or hangs costs only its own calls (503, each
// with its access line) while everything else answers at once, and a new process serves the
// next call; a client that leaves frees its place at once; no module process outlives the host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "access_lines.h"
#include "fewer_cores.h"
#include "processes.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kTunnelGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// What every other request is answered within, and what a new module process serves within
// (under sanitizers, whose processes take their time to start and to exit, more).
constexpr milliseconds kPrompt{VEXA_SANITIZED ? 500 : 100};
constexpr milliseconds kRestarted{VEXA_SANITIZED ? 3000 : 1000};

// The I/O threads, and lanes, of a host that the pinning tests start.
constexpr int kPairs = 2;

// How many cores the test may run on.
int TestCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

std::string FakeGet(const std::string& params) {
    return R"({"api":"Test.Fake","version":1,"method":"get","params":{)" + params + "}}";
}

class ModuleProcessTest : public RunningHostTest {
protected:
    void Start(std::vector<std::string> args = {}) {
        for (const std::string& arg : WithFakeModule()) {
            args.push_back(arg);
        }
        StartHost(args);
    }
    // Starts the host on the first count of the test's cores: count I/O threads, count lanes.
    void StartOnCores(int count, std::vector<std::string> args = {}) {
        FewerCores fewer(count);
        Start(std::move(args));
    }
    // The process that served a "get" of the test module, after how long.
    struct Served {
        int status = 0;
        pid_t pid = 0;
        milliseconds took{0};
    };
    Served FakePid() const {
        const auto begin = Clock::now();
        const HostProcess::Answer answer = host_->Post(FakeGet(""));
        return {answer.status, static_cast<pid_t>(answer.body["data"]["pid"].asInt()),
                std::chrono::duration_cast<milliseconds>(Clock::now() - begin)};
    }
    // The page, another module, and a host error: each answered within kPrompt.
    void OthersAnswerPromptly() const {
        struct Case {
            const char* name;
            std::string target;
            int status;
        };
        const Case cases[] = {
            {"the page", "/", 200},
            {"the other module", kTunnelGet, 200},
            {"an unknown API", "/webapi?api=Nope&version=1&method=get", 404},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto begin = Clock::now();
            EXPECT_EQ(host_->Get(c.target).status, c.status);
            EXPECT_LT(Clock::now() - begin, kPrompt);
        }
    }
    // The next call of the test module is served by a new process, within kRestarted of since.
    void ServedAgainBy(pid_t old, Clock::time_point since) const {
        Served again = FakePid();
        while (Clock::now() - since < kRestarted && again.status != 200) {
            again = FakePid();
        }
        EXPECT_EQ(again.status, 200) << host_->Log();
        EXPECT_NE(again.pid, old);
        EXPECT_LT(Clock::now() - since, kRestarted + kPrompt);
        EXPECT_TRUE(EndedWithin(old, kRestarted));
    }
};

TEST_F(ModuleProcessTest, ACallRunsInItsModulesProcessStartedByTheLauncher) {
    Start();
    const HostProcess::Answer answer = host_->Post(FakeGet(""));
    ASSERT_EQ(answer.status, 200) << answer.text;
    const auto module = static_cast<pid_t>(answer.body["data"]["pid"].asInt());
    EXPECT_NE(module, host_->Pid());
    EXPECT_EQ(answer.body["data"]["thread"].asString(), "module-read") << "its reader ran it";
    // The host, its launcher, and the module's process, below the launcher.
    const pid_t launcher = ParentOf(module);
    EXPECT_EQ(ParentOf(launcher), host_->Pid());
    EXPECT_EQ(ChildrenOf(host_->Pid()), std::vector<pid_t>{launcher});
    EXPECT_NE(host_->Log().find("runs in process " + std::to_string(module)), std::string::npos)
        << host_->Log();
}

TEST_F(ModuleProcessTest, EachLanesReaderRunsOnTheCoreOfTheIoThreadThatItServes) {
    if (TestCores() < kPairs) {
        GTEST_SKIP() << "the test runs on " << TestCores() << " core(s), and needs " << kPairs;
    }
    StartOnCores(kPairs);
    const HostProcess::Answer answer = host_->Post(FakeGet(""));
    ASSERT_EQ(answer.status, 200) << answer.text;
    const auto module = static_cast<pid_t>(answer.body["data"]["pid"].asInt());
    const std::vector<std::string> io = CoresOfThreads(host_->Pid(), "webapi-io");
    ASSERT_EQ(io.size(), static_cast<size_t>(kPairs));
    EXPECT_NE(io[0], io[1]) << "each I/O thread on a core of its own";
    for (const std::string& core : io) {
        EXPECT_EQ(core.find_first_of("-,"), std::string::npos) << "one core, not " << core;
    }
    // The cores of the readers pinned to one: a thread that a sanitizer's runtime starts takes
    // the name of the thread that started it, and runs anywhere. A reader that took a lane over
    // from one that ran a long call runs on the same core. Each pins itself as it begins, which
    // a slow build may not have reached yet.
    const auto pinnedCores = [module] {
        std::vector<std::string> readers = CoresOfThreads(module, "module-read");
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [](const std::string& cores) {
                                         return cores.find_first_of("-,") != std::string::npos;
                                     }),
                      readers.end());
        readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
        return readers;
    };
    const auto deadline = Clock::now() + kRestarted;
    while (pinnedCores() != io && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(pinnedCores(), io) << "a reader on each I/O thread's core";
}

TEST_F(ModuleProcessTest, WithNoPinningEveryThreadMayRunOnEveryCore) {
    if (TestCores() < kPairs) {
        GTEST_SKIP() << "the test runs on " << TestCores() << " core(s), and needs " << kPairs;
    }
    StartOnCores(kPairs, {"--no-pinning"});
    const HostProcess::Answer answer = host_->Post(FakeGet(""));
    ASSERT_EQ(answer.status, 200) << answer.text;
    const auto module = static_cast<pid_t>(answer.body["data"]["pid"].asInt());
    // Given time to pin themselves, as the pinned ones are.
    std::this_thread::sleep_for(kPrompt);
    std::vector<std::string> threads = CoresOfThreads(host_->Pid(), "webapi-io");
    ASSERT_FALSE(threads.empty());
    const std::vector<std::string> readers = CoresOfThreads(module, "module-read");
    ASSERT_FALSE(readers.empty());
    threads.insert(threads.end(), readers.begin(), readers.end());
    const std::string all = StatusLine(host_->Pid(), "Cpus_allowed_list");  // its main thread's
    ASSERT_NE(all.find_first_of("-,"), std::string::npos) << all;
    for (const std::string& cores : threads) {
        EXPECT_EQ(cores, all) << "the process's cores, not one of them";
    }
}

TEST_F(ModuleProcessTest, AModuleProcessThatDiesCostsOnlyItsOwnCalls) {
    for (const char* how : {"abort", "segv", "exit"}) {
        SCOPED_TRACE(how);
        Start();
        const pid_t old = FakePid().pid;
        const int slow = Begin(FakeGet(R"("ms":3000)"));
        std::this_thread::sleep_for(milliseconds(100));  // it runs
        const auto crashed = Clock::now();
        const HostProcess::Answer crash =
            host_->Post(FakeGet(std::string(R"("how":")") + how + "\""));
        EXPECT_EQ(crash.status, 503) << crash.text;
        EXPECT_EQ(crash.body["error"]["message"].asString(),
                  "API \"Test.Fake\" failed: its module's process ended with the call, and is "
                  "started again")
            << crash.text;
        EXPECT_EQ(StatusOf(ReadAnswers(slow, kRestarted)), 503) << "the call beside it";
        close(slow);
        OthersAnswerPromptly();
        ServedAgainBy(old, crashed);
        // An access line for each call that was lost.
        EXPECT_TRUE(AwaitEntry(*host_, "POST", "/webapi", "503", "Test.Fake get host error"));
        EXPECT_EQ(AwaitStatusCount(*host_, "503", 2), 2u) << host_->Log();
        StopHost();
    }
}

TEST_F(ModuleProcessTest, CallsOfEveryIoThreadWhileItStartsAgainAreAnsweredAtOnce) {
    // More connections than the host has I/O threads, which take them in turn: each thread has
    // a way of its own to the module's process, and each must reach the new one.
    constexpr int kConnections = 8;
    Start();
    const pid_t old = FakePid().pid;
    const auto crashed = Clock::now();
    const int crash = Begin(FakeGet(R"("how":"exit")"));
    // Right behind it, while the process is lost and started again: by the old one, lost with
    // it (503), or by the new one, but never left waiting for the hang limit.
    std::vector<int> during;
    for (int i = 0; i < kConnections; ++i) {
        during.push_back(Begin(FakeGet("")));
    }
    for (const int fd : during) {
        const int status = StatusOf(ReadAnswers(fd, kRestarted));
        EXPECT_TRUE(status == 200 || status == 503) << status << "\n" << host_->Log();
        close(fd);
    }
    EXPECT_EQ(StatusOf(ReadAnswers(crash, kRestarted)), 503);
    close(crash);
    std::vector<int> after;
    for (int i = 0; i < kConnections; ++i) {
        after.push_back(Begin(FakeGet("")));
    }
    for (const int fd : after) {
        EXPECT_EQ(StatusOf(ReadAnswers(fd, kRestarted)), 200) << host_->Log();
        close(fd);
    }
    EXPECT_LT(Clock::now() - crashed, kRestarted * 2);
    EXPECT_NE(FakePid().pid, old);
}

TEST_F(ModuleProcessTest, AHungModuleProcessIsEndedAtTheHangLimitAndStartedAgain) {
    Start({"--hang-limit", "1"});
    const pid_t old = FakePid().pid;
    const auto begin = Clock::now();
    auto hung =
        std::async(std::launch::async, [this] { return host_->Post(FakeGet(R"("ms":60000)")); });
    std::this_thread::sleep_for(milliseconds(300));
    OthersAnswerPromptly();
    const HostProcess::Answer answer = hung.get();
    const auto ended = Clock::now();
    EXPECT_EQ(answer.status, 503) << answer.text;
    EXPECT_GE(ended - begin, milliseconds(1000));
    EXPECT_LT(ended - begin, milliseconds(1000) + kRestarted);
    EXPECT_NE(host_->Log().find("a call was not answered within 1 s, so its process was ended"),
              std::string::npos)
        << host_->Log();
    ServedAgainBy(old, ended);
    EXPECT_TRUE(AwaitEntry(*host_, "POST", "/webapi", "503", "Test.Fake get host error"));
}

TEST_F(ModuleProcessTest, AClientThatLeavesFreesItsPlaceAtOnce) {
    constexpr int kPlaces = 3;
    Start({"--max-connections-per-client", std::to_string(kPlaces)});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The page's connection of the round before has gone by now.
        std::this_thread::sleep_for(milliseconds(200));
        std::vector<int> leaving;
        for (int i = 0; i < kPlaces; ++i) {
            leaving.push_back(Begin(FakeGet(R"("ms":5000)")));
        }
        std::this_thread::sleep_for(milliseconds(200));  // their calls run
        for (int fd : leaving) {
            ASSERT_FALSE(ClosedWithin(fd, milliseconds(0))) << "each holds a place";
        }
        for (int fd : leaving) {
            close(fd);
        }
        std::this_thread::sleep_for(milliseconds(50));
        // Places held by those gone would refuse this client outright.
        const auto begin = Clock::now();
        EXPECT_EQ(host_->Get("/").status, 200);
        EXPECT_LT(Clock::now() - begin, kPrompt);
    }
    // Each left before its answer: an access line without a status.
    EXPECT_EQ(AwaitStatusCount(*host_, "aborted", 3 * kPlaces), 3u * kPlaces) << host_->Log();
}

TEST_F(ModuleProcessTest, NoModuleProcessOutlivesAHostKilledOutright) {
    Start();
    const pid_t module = FakePid().pid;
    const pid_t launcher = ParentOf(module);
    ASSERT_GT(launcher, 0);
    const int slow = Begin(FakeGet(R"("ms":60000)"));
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(kill(host_->Pid(), SIGKILL), 0);
    host_->Wait();
    host_.reset();
    EXPECT_TRUE(EndedWithin(launcher, seconds(1)));
    EXPECT_TRUE(EndedWithin(module, seconds(1)));
    close(slow);
}

}  // namespace
