// webapi-host and what a client sends past its limits: chunk-size lines with their extensions,
// trailer fields and bodies count against limits, refusals come from the header alone (before
// 100 Continue and before any byte of the body), trailers never stand in for header fields, and
// floods leave the host small and serving.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "flood_client.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The same call twice, as a query for GET and as JSON for POST, so that either must succeed on a
// host in good order.
constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
constexpr char kGetBody[] = R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})";
constexpr char kToken[] = "limits-test-token-0123456789abcdef";
constexpr size_t kFloodBytes = 128u << 20;
constexpr int kFloodClients = 64;
// Half of a single flood: a host that kept even one of them in memory would go past this.
constexpr size_t kPeakBytes = 64u << 20;
constexpr int kLowestPriority = 19;
// A "get" beside the floods is answered within this; sanitizers and emulation slow every step.
constexpr bool kSlowBuild = VEXA_SANITIZED || sizeof(HOST_EMULATOR) > 1;
constexpr milliseconds kProbeWait{kSlowBuild ? 500 : 100};

// One chunk as chunked coding frames it, with its size in hex. kGetBody has 65 bytes, so its chunk
// begins with "41" and a line break.
std::string Chunk(const std::string& data) {
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// "Name: value" lines that add up to about bytes.
std::string Fields(const std::string& prefix, size_t bytes) {
    std::string fields;
    // The number gives each field a name of its own. Whole lines are added until bytes is reached,
    // so the result may be longer by up to one line: "X-T0" makes a line of 68 bytes.
    for (int i = 0; fields.size() < bytes; ++i) {
        fields += prefix + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
    }
    return fields;
}

// Asks for "get" again and again on fresh connections, and tells the slowest answer and any
// that failed.
class Prober {
public:
    // The headers are copied into the thread, but the host is held by reference and must outlive
    // the prober.
    Prober(const HostProcess& host, const Headers& headers)
        : thread_([this, &host, headers] {
              while (!stop_) {
                  const auto begin = Clock::now();
                  const int status = host.Get(kGetTarget, headers).status;
                  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
                  // Only this thread writes slowest_, so loading and storing it in two steps loses
                  // no update.
                  slowest_ = std::max<long long>(slowest_.load(), took.count());
                  failed_ += status != 200;
                  ++probes_;
                  std::this_thread::sleep_for(milliseconds(10));
              }
          }) {}
    ~Prober() { Stop(); }
    // May be called more than once: after the first join the thread is no longer joinable. The
    // destructor relies on this, and has to join, because destroying a running std::thread ends
    // the program. The call waits for the probe under way.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long long slowest() const { return slowest_; }
    int failed() const { return failed_; }
    int probes() const { return probes_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> slowest_{0};
    std::atomic<int> failed_{0};
    std::atomic<int> probes_{0};
    // Declared last, because members are built in this order: the thread uses the four atomics as
    // soon as it starts.
    std::thread thread_;
};

// Every test gets a host that wants a token, and the head lines that this host admits. A test
// builds a bad request by leaving out or replacing one of these lines.
class RequestLimitsTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        WriteFile("/token", std::string(kToken) + "\n", 0600);
        Start();
    }
    // The flood test calls this a second time in sanitized builds. The lines are built anew each
    // time, since the Host line has to name the host that now runs.
    void Start() {
        // The floods come from one address, as many clients would from many.
        std::vector<std::string> arguments = ManyConnectionsPerClient();
        arguments.insert(arguments.end(), {"--token-file", At("/token")});
        StartHost(arguments);
        host_line_ = "Host: " + host_->HostHeader() + "\r\n";
        auth_line_ = std::string("Authorization: Bearer ") + kToken + "\r\n";
        // Ends without the blank line, so that a case can still add its framing and further
        // fields.
        post_ = "POST /webapi HTTP/1.1\r\n" + host_line_ + auth_line_ +
                "Content-Type: application/json\r\n";
    }
    // After each test an ordinary call must still succeed, so a host that was harmed without
    // failing a case is noticed too. EXPECT rather than ASSERT, so that the base class's TearDown
    // runs in any case. host_ may be null if the start failed.
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_
                          ->Call("get", Json::Value(Json::objectValue),
                                 {{"Authorization", std::string("Bearer ") + kToken}})
                          .status,
                      200)
                << "the host no longer serves";
        }
        RunningHostTest::TearDown();
    }

    std::string host_line_;
    std::string auth_line_;
    std::string post_;  // a POST's head up to its framing fields
};

TEST_F(RequestLimitsTest, ChunkLinesExtensionsAndTrailersCountAgainstTheLimits) {
    const std::string chunked = post_ + "Transfer-Encoding: chunked\r\n";
    const std::string body(kGetBody);
    // With its size digits this line stays under 4 KiB, so one alone is taken; only many together
    // go past a limit.
    const std::string ext3k = ";pad=" + std::string(3 * 1024, 'e');
    std::string manyExtensions;  // 25 chunks of one byte with 3 KiB of extensions each: 75 KiB
    for (int i = 0; i < 25; ++i) {
        // Each round carries one byte of body, a space, in 3083 bytes on the wire. 25 rounds make
        // 77075 bytes, over 64 KiB, though the decoded body has only 25: the limit must count the
        // framing as well.
        manyExtensions += "1" + ext3k + "\r\n \r\n";
    }
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* says;  // in the answer
    };
    // Three limits, three answers: 400 for one chunk line over 4 KiB, 413 for a body over 64 KiB
    // with its framing, 431 for header and trailers over 16 KiB together. The cases that never end
    // leave out the closing line, so the host has to refuse without seeing an end. Header and
    // trailers share one limit: 12 KiB and 6 KiB are refused, 12 KiB and 1 KiB pass. insert(2,
    // ext3k) puts the extension right behind the size "41".
    const Case cases[] = {
        {"a chunk line that never ends", chunked + "\r\n1;x=" + std::string(6 * 1024, 'e'), 400,
         "chunk-size line with its extensions is over 4 KiB"},
        {"a chunk line of 6 KiB, whole",
         chunked + "\r\n" + "1;x=" + std::string(6 * 1024, 'e') + "\r\n{\r\n0\r\n\r\n", 400,
         "chunk-size line with its extensions is over 4 KiB"},
        {"the last chunk's line over 4 KiB",
         chunked + "\r\n" + Chunk(body) + "0;x=" + std::string(6 * 1024, 'e') + "\r\n\r\n", 400,
         "chunk-size line with its extensions is over 4 KiB"},
        {"extensions of 3 KiB are taken",
         chunked + "\r\n" + Chunk(body).insert(2, ext3k) + "0" + ext3k + "\r\n\r\n", 200,
         "\"success\":true"},
        {"extensions adding up past the body limit",
         chunked + "\r\n" + manyExtensions + "0\r\n\r\n", 413, "body is over 64 KiB"},
        {"trailers that never end", chunked + "\r\n" + Chunk(body) + "0\r\n" + Fields("X-T", 20000),
         431, "header and its trailer fields are over 16 KiB"},
        {"trailers of 20 KiB, whole",
         chunked + "\r\n" + Chunk(body) + "0\r\n" + Fields("X-T", 20000) + "\r\n", 431,
         "header and its trailer fields are over 16 KiB"},
        {"a header of 12 KiB and trailers of 6 KiB",
         chunked + Fields("X-H", 12 * 1024) + "\r\n" + Chunk(body) + "0\r\n" +
             Fields("X-T", 6 * 1024) + "\r\n",
         431, "header and its trailer fields are over 16 KiB"},
        {"a header of 12 KiB and trailers of 1 KiB are taken",
         chunked + Fields("X-H", 12 * 1024) + "\r\n" + Chunk(body) + "0\r\n" + Fields("X-T", 1024) +
             "\r\n",
         200, "\"success\":true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        // The result is not checked: the host may refuse and close before it has taken everything.
        SendAll(fd, c.request);
        const std::string answer = ReadAnswers(fd, seconds(10));
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 400);
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer.substr(0, 400);
        if (c.status != 200) {
            // What is left of a refused body could otherwise be read as the next request on the
            // connection.
            EXPECT_TRUE(ClosedWithin(fd, seconds(3))) << "the connection ends after a refusal";
        }
        close(fd);
    }
}

TEST_F(RequestLimitsTest, FloodsOfExtensionsAndTrailersLeaveTheHostSmallAndServing) {
#if VEXA_SANITIZED
    // AddressSanitizer keeps what is freed in quarantine (256 MB) to catch a use after free, and
    // stack frames on the heap per thread to catch a use after return; what is measured is the
    // host's own memory, so this host keeps little of either. Every other test keeps both.
    const char* options = getenv("ASAN_OPTIONS");
    // AddressSanitizer reads its options when a process starts, so they must be set before the new
    // host is started.
    setenv("ASAN_OPTIONS",
           (std::string(options ? options : "") +
            ":quarantine_size_mb=8:detect_stack_use_after_return=0")
               .c_str(),
           1);
    Start();
#endif
    const std::string chunked = post_ + "Transfer-Encoding: chunked\r\n\r\n";
    // Extensions that never end their chunk line; trailer fields that never end.
    const std::string extensionsHead = chunked + "1";
    // Made of whole ";name=value" parts, so copies of the block can follow each other and still
    // read as one endless chunk line.
    std::string extensions;
    while (extensions.size() < 64 * 1024) {
        extensions += ";name=value";
    }
    const std::string trailersHead = chunked + Chunk(kGetBody) + "0\r\n";
    const std::string trailers = Fields("X-Trailer-", 64 * 1024);

    // Taken before the first flood, as the base for the growth measured at the end.
    const size_t before = MemoryOf(host_->Pid(), "VmRSS");
    Prober prober(*host_, {{"Authorization", std::string("Bearer ") + kToken}});
    // The floods run in threads of the lowest priority: from another machine of the LAN they
    // would not take the host's processors, nor the prober's.
    const auto flood = [&](bool withTrailers) {
        Flooded flooded;
        // Linux keeps the nice value per thread, so giving the thread id lowers this thread alone.
        // It is a thread of its own because an ordinary user can't raise the priority again
        // afterwards. The join right behind it makes flood a plain blocking call, and flooded is
        // complete when it returns.
        std::thread([&] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kLowestPriority);
            flooded = Flood(host_->Port(), withTrailers ? trailersHead : extensionsHead,
                            withTrailers ? trailers : extensions, kFloodBytes, seconds(60));
        }).join();
        return flooded;
    };
    {
        SCOPED_TRACE("128 MiB of chunk extensions");
        const Flooded flooded = flood(false);
        // The refusal has to reach the client although it is still sending, so the answer is
        // checked and not only the close.
        EXPECT_EQ(StatusOf(flooded.answer), 400) << flooded.answer.substr(0, 300);
        EXPECT_NE(flooded.answer.find("chunk-size line"), std::string::npos);
    }
    {
        SCOPED_TRACE("128 MiB of trailers");
        const Flooded flooded = flood(true);
        EXPECT_EQ(StatusOf(flooded.answer), 431) << flooded.answer.substr(0, 300);
        EXPECT_NE(flooded.answer.find("trailer fields"), std::string::npos);
    }
    {
        SCOPED_TRACE("64 clients at once, each with 128 MiB of either");
        std::vector<int> statuses(kFloodClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kFloodClients; ++i) {
            // Each thread writes only its own element, and the vector keeps its size, so no lock
            // is needed. i is captured by value because the loop goes on changing it. Odd clients
            // send trailers, even ones extensions.
            clients.emplace_back([&, i] { statuses[i] = StatusOf(flood(i % 2 == 1).answer); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        for (int i = 0; i < kFloodClients; ++i) {
            EXPECT_EQ(statuses[i], i % 2 == 1 ? 431 : 400) << "client " << i;
        }
    }
    // Stopped before the figures are read, so they are final. More than ten probes are asked for,
    // since a prober that hardly ran would report no failure and no slow answer either.
    prober.Stop();
    EXPECT_GT(prober.probes(), 10);
    EXPECT_EQ(prober.failed(), 0);
    EXPECT_LT(prober.slowest(), kProbeWait.count()) << "ms for the slowest \"get\"";

    // VmHWM is the highest resident size the process has had, so a short peak during the floods
    // counts even if the memory was given back since.
    const size_t peak = MemoryOf(host_->Pid(), "VmHWM");
    ASSERT_GT(peak, 0u);
    // Sanitizers keep shadow memory and quarantine, and an emulator its translated code, in the
    // host's process: there only the growth tells.
    constexpr bool kOwnMemoryOnly = !VEXA_SANITIZED && sizeof(HOST_EMULATOR) == 1;
    EXPECT_LT(kOwnMemoryOnly ? peak : peak - before, kPeakBytes) << "from " << before;
    RecordProperty("rss_before", std::to_string(before));
    RecordProperty("rss_peak", std::to_string(peak));
    RecordProperty("slowest_get_ms", std::to_string(prober.slowest()));
}

TEST_F(RequestLimitsTest, ARequestIsDecidedFromItsHeaderBeforeContinueAndBeforeItsBody) {
    const std::string body(kGetBody);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string foreign = "Host: evil.example:" + std::to_string(host_->Port()) + "\r\n";
    struct Case {
        const char* name;
        std::string head;  // the body follows only after a 100 Continue
        int status;
    };
    // Each refused case has a single fault, so its status tells which check refused it. The last
    // case, with none, shows that the other lines are in order.
    const Case cases[] = {
        {"a foreign Host", "POST /webapi HTTP/1.1\r\n" + foreign + auth_line_ + json, 421},
        {"no token", "POST /webapi HTTP/1.1\r\n" + host_line_ + json, 401},
        {"a wrong token",
         "POST /webapi HTTP/1.1\r\n" + host_line_ + "Authorization: Bearer nope\r\n" + json, 401},
        {"not JSON",
         "POST /webapi HTTP/1.1\r\n" + host_line_ + auth_line_ + "Content-Type: text/plain\r\n",
         415},
        {"another site", post_ + "Origin: https://evil.example\r\n", 403},
        {"a method /webapi doesn't take",
         "PUT /webapi HTTP/1.1\r\n" + host_line_ + auth_line_ + json, 405},
        {"admitted", post_, 200},
    };
    for (const Case& c : cases) {
        for (const bool expecting : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (expecting ? ", with Expect" : ", without Expect"));
            const int fd = Connect(host_->Port());
            ASSERT_GE(fd, 0);
            // Announces the 65 bytes of the body but sends none of them.
            ASSERT_TRUE(SendAll(fd, c.head + length + (expecting ? expect : "") + "\r\n"));
            // A refusal comes at once, though the body announced never does.
            const auto begin = Clock::now();
            std::string answer = ReadAnswers(fd, seconds(2));
            if (c.status != 200) {
                EXPECT_LT(Clock::now() - begin, seconds(1));
                // Exactly one status: a 100 in front of the refusal would make this a list of two.
                EXPECT_EQ(Statuses(answer), std::vector<int>{c.status}) << answer;
                EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
                EXPECT_TRUE(ClosedWithin(fd, seconds(3)));
            } else {
                // Without Expect the host can only wait for the body, so this read runs its full
                // two seconds and finds nothing. With Expect, the 100 Continue ends it at once.
                EXPECT_EQ(Statuses(answer), expecting ? std::vector<int>{100} : std::vector<int>{})
                    << answer;
                ASSERT_TRUE(SendAll(fd, body));
                answer += ReadAnswers(fd, seconds(5), 1);
                // The text now holds 100 and 200, or 200 alone; the last status is the one for the
                // call.
                EXPECT_EQ(Statuses(answer).back(), 200) << answer;
            }
            close(fd);
        }
    }
}

TEST_F(RequestLimitsTest, TrailerFieldsNeverStandInForHeaderFields) {
    // Stops behind the line of the last chunk, where trailer fields belong; the blank line added
    // after them ends the request.
    const std::string body = Chunk(kGetBody) + "0\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string trailers;
        int status;
    };
    // In the first four cases the header lacks a field or has a wrong one, and the trailers bring
    // the right one; the status must be the same as without them. The last turns it round: a good
    // header stays good whatever its trailers say.
    const Case cases[] = {
        {"Content-Type in the trailers only",
         "POST /webapi HTTP/1.1\r\n" + host_line_ + auth_line_ + chunked, json, 415},
        {"a foreign Host, ours in the trailers",
         "POST /webapi HTTP/1.1\r\nHost: evil.example:" + std::to_string(host_->Port()) + "\r\n" +
             auth_line_ + json + chunked,
         host_line_, 421},
        {"no Host, ours in the trailers", "POST /webapi HTTP/1.1\r\n" + auth_line_ + json + chunked,
         host_line_, 421},
        {"the token in the trailers only",
         "POST /webapi HTTP/1.1\r\n" + host_line_ + json + chunked, auth_line_, 401},
        {"trailers that would refuse a good request", post_ + chunked,
         "Content-Type: text/plain\r\nHost: evil.example\r\nAuthorization: Bearer nope\r\n"
         "Origin: https://evil.example\r\n",
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer =
            Exchange(host_->Port(), c.head + "\r\n" + body + c.trailers + "\r\n");
        EXPECT_EQ(StatusOf(answer), c.status) << answer;
    }
    // Nor for the server's own reading of the header: a trailer's "Connection: close" doesn't
    // end a kept-alive connection.
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    // The whole first request goes out at once, with the close asked for only in its trailers.
    ASSERT_TRUE(SendAll(fd, post_ + chunked + "\r\n" + body + "Connection: close\r\n\r\n"));
    std::string answers = ReadAnswers(fd, seconds(5));
    ASSERT_TRUE(SendAll(
        fd, std::string("GET ") + kGetTarget + " HTTP/1.1\r\n" + host_line_ + auth_line_ + "\r\n"));
    // Replaces the first answer, so that only the second request on the same connection is judged.
    answers = ReadAnswers(fd, seconds(5), 1);
    EXPECT_EQ(StatusOf(answers), 200) << "the connection was closed";
    close(fd);
}

TEST_F(RequestLimitsTest, AnAbsoluteTargetIsServedAsItsOriginFormWithItsAuthorityAsHost) {
    const std::string self = "127.0.0.1:" + std::to_string(host_->Port());
    const std::string foreignHost = "Host: evil.example\r\n";
    struct Case {
        const char* name;
        std::string target;
        std::string hostLine;  // the Host field, which the authority replaces
        int status;
        const char* says;  // in the answer
    };
    const Case cases[] = {
        {"our authority, a foreign Host", "http://" + self + kGetTarget, foreignHost, 200,
         "\"success\":true"},
        {"our authority, no Host", "http://" + self + kGetTarget, "", 200, "\"success\":true"},
        {"the scheme in capitals", "HTTP://" + self + kGetTarget, host_line_, 200,
         "\"success\":true"},
        {"https names our authority too", "https://" + self + kGetTarget, host_line_, 200,
         "\"success\":true"},
        {"the page, no path", "http://" + self, host_line_, 200, "<title>"},
        {"a query with no path", "http://" + self + "?x=1", host_line_, 200, "<title>"},
        {"a foreign authority, our Host", std::string("http://evil.example") + kGetTarget,
         host_line_, 421, "does not serve \\\"evil.example\\\""},
        {"our address without the port", std::string("http://127.0.0.1") + kGetTarget, host_line_,
         200, "\"success\":true"},
        {"a foreign authority with our port, our Host",
         "http://evil.example:" + std::to_string(host_->Port()) + kGetTarget, host_line_, 421,
         "does not serve"},
        {"a user in the authority", "http://admin@" + self + kGetTarget, host_line_, 400,
         "must name a host"},
        {"no authority", std::string("http://") + kGetTarget, host_line_, 400, "must name a host"},
        {"another scheme", "ftp://" + self + "/", host_line_, 400, "only absolute targets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = Exchange(
            host_->Port(), "GET " + c.target + " HTTP/1.1\r\n" + c.hostLine + auth_line_ + "\r\n");
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 400);
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer.substr(0, 400);
    }
}

}  // namespace
