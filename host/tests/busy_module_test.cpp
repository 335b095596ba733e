// webapi-host while a module is stuck: its calls wait in the module's own process, the page, the
// host's errors and other modules answer at once, a call that can't get through in time is
// answered 503, and however many wait, none is refused for that alone.
#include <unistd.h>

#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";

std::string FakeCall(const std::string& method, int ms) {
    return R"({"api":"Test.Fake","version":1,"method":")" + method + R"(","params":{"ms":)" +
           std::to_string(ms) + "}}";
}
std::string SleepCall(int ms) {
    return FakeCall("sleep", ms);
}

class BusyModuleTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        StartFakeHost();
    }
    void StartFakeHost() {
        std::vector<std::string> args = WithFakeModule();
        for (const std::string& arg : ManyConnectionsPerClient()) {
            args.push_back(arg);
        }
        StartHost(args);
    }
};

TEST_F(BusyModuleTest, AHangingServiceScriptHoldsUpOnlyItsModule) {
    ServiceScript("vexatunnel", "sleep 30");
    Json::Value on(Json::objectValue);
    on["tunnel_enable"] = true;
    auto stuck = std::async(std::launch::async, [&] { return host_->Call("set", on); });
    std::this_thread::sleep_for(milliseconds(300));  // the set is in the script now
    ASSERT_EQ(stuck.wait_for(milliseconds(0)), std::future_status::timeout);
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"the page", "GET", "/", "", 200},
        {"a missing page", "GET", "/nope.html", "", 404},
        {"an unknown API", "GET", "/webapi?api=Nope&version=1&method=get", "", 404},
        {"a malformed call", "POST", "/webapi", "{", 400},
        {"another module", "POST", "/webapi",
         R"({"api":"Test.Fake","version":1,"method":"echo","params":{"text":"hi"}})", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto begin = Clock::now();
        const HostProcess::Answer answer =
            host_->Send(c.method, c.target, c.body, {}, c.body.empty() ? "" : "application/json");
        EXPECT_LT(Clock::now() - begin, milliseconds(100));
        EXPECT_EQ(answer.status, c.status) << answer.text;
    }
    // The set ends when the platform gives up on the script, and says that it failed.
    const HostProcess::Answer answer = stuck.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.body["success"].asBool()) << answer.text;
}

TEST_F(BusyModuleTest, ManyCallsWaitingBehindAWriterAreAllAnsweredNoneRefused) {
    // Far more than any fixed queue would take: each waits on its own connection, which bounds
    // them, as the time they may wait does.
    constexpr int kWaiting = 200;
    constexpr int kRunningMs = 1500;
    const int running = Begin(SleepCall(kRunningMs));
    std::this_thread::sleep_for(milliseconds(200));  // it has begun
    std::vector<int> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(Begin(i % 2 == 0 ? SleepCall(0) : FakeCall("get", 0)));
    }
    // The other module isn't held up meanwhile.
    const auto begin = Clock::now();
    EXPECT_EQ(host_->Get(kGetTarget).status, 200);
    EXPECT_LT(Clock::now() - begin, milliseconds(100));
    EXPECT_EQ(StatusOf(ReadAnswers(running, seconds(10))), 200);
    std::map<int, int> statuses;
    for (int fd : waiting) {
        ++statuses[StatusOf(ReadAnswers(fd, seconds(10)))];
        close(fd);
    }
    close(running);
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kWaiting}}));
}

// A steady load of reads with a writer now and then, on kept-alive connections: each writer
// runs alone for a few milliseconds, and the reads behind it wait; none is refused for that.
TEST_F(BusyModuleTest, ASteadyLoadWithWritersAmongTheReadsGetsNo503) {
    constexpr int kConnections = 96;  // more than any fixed queue of 64 would take
    constexpr int kWriterEvery = 20;  // one call in 20 runs alone
    constexpr int kWriterMs = 5;
    const auto until = Clock::now() + seconds(3);
    std::vector<std::future<std::map<int, int>>> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(std::async(std::launch::async, [this, c, until] {
            std::map<int, int> statuses;
            const int fd = Connect(host_->Port());
            for (int i = c; Clock::now() < until; ++i) {
                const std::string body =
                    i % kWriterEvery == 0 ? SleepCall(kWriterMs) : FakeCall("get", 0);
                if (!SendAll(fd, PostText(body))) {
                    ++statuses[0];
                    break;
                }
                ++statuses[StatusOf(ReadAnswers(fd, seconds(5)))];
            }
            close(fd);
            return statuses;
        }));
    }
    std::map<int, int> statuses;
    for (auto& client : clients) {
        for (const auto& [status, count] : client.get()) {
            statuses[status] += count;
        }
    }
    EXPECT_EQ(statuses.size(), 1u)
        << "statuses other than 200: 503 " << statuses[503] << ", none " << statuses[0];
    EXPECT_GT(statuses[200], kConnections * kWriterEvery) << "the load was too light to tell";
    std::cerr << statuses[200] << " calls answered 200\n";
}

TEST_F(BusyModuleTest, ACallThatWaitsOver10SecondsIsAnswered503) {
    const int running = Begin(SleepCall(12000));
    std::this_thread::sleep_for(milliseconds(200));
    const auto begin = Clock::now();
    const HostProcess::Answer refused = host_->Post(SleepCall(0));
    const auto took = Clock::now() - begin;
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["error"]["message"].asString(),
              "API \"Test.Fake\" is busy: the call waited 10 s for it")
        << refused.text;
    EXPECT_GE(took, seconds(10));
    EXPECT_LT(took, seconds(13));
    EXPECT_EQ(StatusOf(ReadAnswers(running, seconds(5))), 200);
    close(running);
}

TEST_F(BusyModuleTest, AWriterWaitingBehindAHungGetIsAnswered503) {
    const int hung = Begin(FakeCall("get", 12000));
    std::this_thread::sleep_for(milliseconds(200));
    const auto pageBegin = Clock::now();
    EXPECT_EQ(host_->Get("/").status, 200);
    EXPECT_LT(Clock::now() - pageBegin, milliseconds(100));
    // A writer waits for the get to end, and a get behind the writer waits for the writer.
    auto timed = [this](std::string body) {
        return std::async(std::launch::async, [this, body] {
            const auto begin = Clock::now();
            HostProcess::Answer answer = host_->Post(body);
            return std::make_pair(answer, Clock::now() - begin);
        });
    };
    auto writer = timed(SleepCall(0));
    constexpr milliseconds kLater{100};
    std::this_thread::sleep_for(kLater);
    auto reader = timed(FakeCall("get", 0));
    // The module's process answers the writer when it has waited its time,
    const auto [refused, writerTook] = writer.get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["error"]["message"].asString(),
              "API \"Test.Fake\" is busy: the call waited 10 s for it")
        << refused.text;
    EXPECT_GE(writerTook, seconds(10));
    EXPECT_LT(writerTook, seconds(12));
    // and the get behind it may then run beside the hung one.
    const auto [read, readerTook] = reader.get();
    EXPECT_EQ(read.status, 200) << read.text;
    EXPECT_EQ(read.body["data"]["thread"].asString(), "module-call");
    EXPECT_GE(readerTook, seconds(10) - kLater - milliseconds(50));
    EXPECT_LT(readerTook, seconds(12));
    EXPECT_EQ(StatusOf(ReadAnswers(hung, seconds(5))), 200);
    close(hung);
}

}  // namespace
