// Calls of one module side by side through the real host: "get" calls run together, any other
// method alone, a waiting writer is not starved by a stream of readers, one connection's
// requests keep their order, and parallel "get"s and "set"s of the tunnel module never see a
// torn state. ThreadSanitizer runs this too.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string FakeCall(const std::string& method, int ms) {
    return R"({"api":"Test.Fake","version":1,"method":")" + method + R"(","params":{"ms":)" +
           std::to_string(ms) + "}}";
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
};

TEST_F(ConcurrentCallsTest, GetsRunSideBySideAndOtherMethodsAlone) {
    // The host runs reads on a thread per processor that it may run on, and at least two; it
    // inherits this process's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int readers = std::clamp(CPU_COUNT(&allowed), 2, 8);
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
