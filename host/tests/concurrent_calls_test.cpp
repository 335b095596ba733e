// Calls of one module side by side through the real host: "get" calls run together in the
// module's process, up to one per core, any other method alone, a waiting writer is not starved
// by a stream of readers, nor passed by a later "get", one connection's requests keep their
// order, and parallel "get"s and "set"s of the tunnel module never see a torn state.
// ThreadSanitizer runs this too.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "fewer_cores.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The names of the threads of a module's process that run calls: its workers, and its reader,
// which runs a read that may start at once itself. The test module's "get" tells its thread's.
constexpr char kWorkerThread[] = "module-call";
constexpr char kReaderThread[] = "module-read";

std::string FakeCall(const std::string& method, int ms) {
    return R"({"api":"Test.Fake","version":1,"method":")" + method + R"(","params":{"ms":)" +
           std::to_string(ms) + "}}";
}

// The cores that this test may run on, as the host counts them for its reads: at least 2.
int CoresToRunOn() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    EXPECT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    return std::max(2, CPU_COUNT(&cores));
}

class ConcurrentCallsTest : public RunningHostTest {
protected:
    void Start(std::vector<std::string> args = {}) {
        const std::vector<std::string> modules = WithFakeModule();
        args.insert(args.end(), modules.begin(), modules.end());
        StartHost(args);
    }
    // Sends count calls at once, each on its own connection; how long until all are answered.
    milliseconds AllAtOnce(const std::string& body, int count) const {
        const auto begin = Clock::now();
        std::vector<std::future<int>> calls;
        for (int i = 0; i < count; ++i) {
            calls.push_back(
                std::async(std::launch::async, [this, &body] { return host_->Post(body).status; }));
        }
        for (auto& call : calls) {
            EXPECT_EQ(call.get(), 200);
        }
        return std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    }
    // A get of the test module that takes ms, on a connection of its own: the thread that ran it.
    std::string GetThread(int ms) const {
        const HostProcess::Answer answer = host_->Post(FakeCall("get", ms));
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body["data"]["thread"].asString();
    }
    // count gets of ms at once, each on its own connection: how long until all are answered,
    // each on a worker of the module's process.
    milliseconds GetsAtOnce(int count, int ms) const {
        const auto begin = Clock::now();
        std::vector<std::future<std::string>> gets;
        for (int i = 0; i < count; ++i) {
            gets.push_back(std::async(std::launch::async, [this, ms] { return GetThread(ms); }));
        }
        for (auto& get : gets) {
            const std::string thread = get.get();
            EXPECT_TRUE(thread == kWorkerThread || thread == kReaderThread) << thread;
        }
        return std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    }
};

TEST_F(ConcurrentCallsTest, GetsRunSideBySideAndOtherMethodsAlone) {
    // The host runs reads side by side up to one per core, and at least two.
    const int readers = std::min(CoresToRunOn(), 8);
    constexpr int kMs = 400;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string method;
        int count;
        bool together;  // all within about one call's time, else one after another
    };
    const Case cases[] = {
        {"gets side by side", {}, "get", readers, true},
        {"other methods alone", {}, "sleep", 3, false},
        {"--serial: gets alone too", {"--serial"}, "get", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.args);
        const milliseconds took = AllAtOnce(FakeCall(c.method, kMs), c.count);
        if (c.together) {
            EXPECT_LT(took, milliseconds(kMs * 2)) << took.count() << " ms";
        } else {
            EXPECT_GE(took, milliseconds(kMs * c.count)) << took.count() << " ms";
        }
        StopHost();
    }
}

TEST_F(ConcurrentCallsTest, AGetThatMayStartAtOnceRunsOnTheModulesReaderUnlessSerial) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* thread;
    };
    const Case cases[] = {
        {"by default", {}, kReaderThread},
        {"--serial", {"--serial"}, kWorkerThread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.args);
        const HostProcess::Answer answer = host_->Post(FakeCall("get", 0));
        EXPECT_EQ(answer.body["data"]["thread"].asString(), c.thread) << answer.text;
        EXPECT_NE(answer.body["data"]["pid"].asInt(), host_->Pid()) << "never in the host's own";
        StopHost();
    }
}

TEST_F(ConcurrentCallsTest, GetsRunSideBySideUpToOnePerCore) {
    constexpr int kCores = 2;
    {
        // The module's process runs reads side by side up to one per core that it may run on:
        // fewer cores here, so that the bound shows.
        FewerCores fewer(kCores);
        Start();
    }
    constexpr int kMs = 400;
    const milliseconds within = GetsAtOnce(kCores, kMs);
    EXPECT_LT(within, milliseconds(kMs * 2)) << within.count() << " ms";
    // Those past the bound wait for a place: never more than one per core at once.
    const milliseconds past = GetsAtOnce(kCores * 2, kMs);
    EXPECT_GE(past, milliseconds(kMs * 2)) << past.count() << " ms";
}

TEST_F(ConcurrentCallsTest, AGetArrivingWhileASetWaitsGoesBehindIt) {
    Start();
    // The module's process serves before the timed steps begin.
    ASSERT_EQ(GetThread(0), kReaderThread);
    // Under user-mode emulation a call takes long enough to reach the module that the steps
    // must be longer, or the set could get there before the first get.
    constexpr int kScale = VEXA_EMULATED ? 3 : 1;
    constexpr int kFirstGetMs = 600 * kScale;
    constexpr int kSetMs = 300 * kScale;
    constexpr milliseconds kStep{150 * kScale};
    auto firstGet = std::async(std::launch::async, [this] { return GetThread(kFirstGetMs); });
    std::this_thread::sleep_for(kStep);  // the first get runs
    auto set = std::async(std::launch::async,
                          [this] { return host_->Post(FakeCall("sleep", kSetMs)).status; });
    std::this_thread::sleep_for(kStep);  // the set waits for the first get to end
    const auto sent = Clock::now();
    const std::string thread = GetThread(0);
    const auto answered = Clock::now();
    // Behind the set: after the first get's end, and the set's whole run. (Passing the set, it
    // would be answered at once; beside it, or behind the first get only, in half the time.)
    const milliseconds behind = milliseconds(kFirstGetMs + kSetMs) - 2 * kStep;
    EXPECT_GE(answered - sent, behind - milliseconds(50))
        << std::chrono::duration_cast<milliseconds>(answered - sent).count() << " ms";
    EXPECT_EQ(thread, kWorkerThread) << "it waited on a worker";
    EXPECT_EQ(set.get(), 200);
    EXPECT_EQ(firstGet.get(), kReaderThread);
}

TEST_F(ConcurrentCallsTest, AWriterIsNotStarvedByAStreamOfReaders) {
    Start();
    constexpr int kReaders = 4;
    constexpr milliseconds kStream{3000};
    std::atomic<bool> going{true};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            while (going) {
                EXPECT_EQ(host_->Post(FakeCall("get", 100)).status, 200);
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));  // reads overlap all the time now
    const auto begin = Clock::now();
    EXPECT_EQ(host_->Post(FakeCall("sleep", 0)).status, 200);
    const auto took = Clock::now() - begin;
    going = false;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // It waits for the reads that run, not for the stream to end.
    EXPECT_LT(took, kStream / 3) << std::chrono::duration_cast<milliseconds>(took).count();
}

TEST_F(ConcurrentCallsTest, OneConnectionsRequestsKeepTheirOrder) {
    Start();
    const std::string api = R"("api":"VEXA.Core.Network.IPv6Tunnel","version":1)";
    std::string requests;
    auto add = [&](const std::string& body) {
        requests +=
            "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
    };
    for (const char* user : {"first", "second", "third"}) {
        add("{" + api + R"(,"method":"set","params":{"tunnel_enable":true,"tunnel_username":")" +
            user + "\"}}");
        add("{" + api + R"(,"method":"get"})");
    }
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, requests));
    const std::string answers = ReadAnswers(fd, std::chrono::seconds(20), 6);
    close(fd);
    EXPECT_EQ(Statuses(answers), (std::vector<int>{200, 200, 200, 200, 200, 200})) << answers;
    size_t at = 0;
    for (const char* user : {"first", "second", "third"}) {
        at = answers.find("\"tunnel_username\":\"" + std::string(user) + "\"", at);
        EXPECT_NE(at, std::string::npos) << "each get sees the set before it: " << user;
    }
}

TEST_F(ConcurrentCallsTest, ParallelGetsAndSetsNeverSeeATornState) {
    Start();
    constexpr int kClients = 12;
    constexpr int kRequests = 15;
    std::atomic<int> torn{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRequests; ++r) {
                if ((c + r) % 4 == 0) {
                    // Each set stores a user name and a provider that belong together.
                    const std::string tag = std::to_string(c * kRequests + r);
                    Json::Value params(Json::objectValue);
                    params["tunnel_enable"] = true;
                    params["tunnel_username"] = "user" + tag;
                    params["tunnel_isp"] = "isp" + tag;
                    const HostProcess::Answer answer = host_->Call("set", params);
                    failed += !(answer.status == 200 && answer.body["success"].asBool());
                    continue;
                }
                const HostProcess::Answer answer = host_->Call("get");
                if (answer.status != 200 || !answer.body["success"].asBool()) {
                    ++failed;
                    continue;
                }
                const std::string user = answer.body["data"]["tunnel_username"].asString();
                const std::string isp = answer.body["data"]["tunnel_isp"].asString();
                torn += !(user.empty() && isp.empty()) && user.substr(4) != isp.substr(3);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
