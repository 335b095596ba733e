// webapi-host under hostile HTTP on loopback: malformed, ambiguous and oversized requests, slow
// and idle clients (more connections than it takes: fair_share_test.cpp). Each gets the answer
// stated for it, and meanwhile a normal "get" on a fresh connection is answered within a second.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "raw_client.h"
#include "running_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// No test here sends a set that should succeed, so the mere existence of this file shows that a
// refused or hidden one was applied.
constexpr char kStore[] = "/etc/vexa/ipv6tunnel.conf";
// How long the host may take beyond one of its time limits, on a slow or emulated machine.
constexpr seconds kSlack{3};

// Lets this process hold count descriptors more than it has open.
bool RaiseDescriptors(rlim_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= count) {
        return true;
    }
    // The soft limit can rise only as far as the hard one. When that is below count, the last
    // comparison fails and the caller learns that the descriptors are not to be had.
    limit.rlim_cur = std::min(limit.rlim_max, count);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

// Gives each test a running host and asks it for a normal "get" at the end, so a test also fails
// when its traffic left the host unable to serve. A test that needs other arguments calls Start
// again.
class HostileTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        Start({});
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->Call("get").status, 200) << "the host no longer serves";
        }
        RunningHostTest::TearDown();
    }
    void Start(const std::vector<std::string>& args) {
        StartHost(args);
        if (host_) {
            // Made anew at each start, as it holds the port. It ends its own line only: a request
            // needs one more "\r\n" to end its header.
            host_line_ = "Host: " + host_->HostHeader() + "\r\n";
        }
    }
    // A normal "get" on a fresh connection is answered, within a second.
    void ExpectServed(const char* when) const {
        // The time covers connecting, sending and reading, since Get opens a connection of its
        // own.
        const auto begin = Clock::now();
        const HostProcess::Answer answer = host_->Get(kGetTarget);
        const auto took = Clock::now() - begin;
        EXPECT_EQ(answer.status, 200) << when;
        EXPECT_LT(took, seconds(1)) << when;
    }

    std::string host_line_;
};

TEST_F(HostileTest, MalformedAmbiguousAndOversizedRequestsGetTheirAnswerAndAClose) {
    const std::string& host = host_line_;
    const std::string big(100 * 1024, 'x');
    const std::string set =
        "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=set&tunnel_enable=true "
        "HTTP/1.1\r\n" +
        host + "\r\n";
    const std::string chunkedSet = "1\r\nx\r\n0\r\n\r\n" + set;
    const std::string post =
        "POST /webapi HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* says;  // in the answer's body
    };
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400, "malformed request"},
        {"binary noise", std::string("\x00\xff\x13\x37\r\n\r\n", 8), 400, "malformed request"},
        {"no version", "GET /webapi\r\n\r\n", 400, "malformed request"},
        {"header without a colon", "GET /webapi HTTP/1.1\r\n" + host + "not a header\r\n\r\n", 400,
         "malformed request"},
        {"header of 100 KiB", "GET /webapi HTTP/1.1\r\n" + host + "X-Big: " + big + "\r\n\r\n", 431,
         "header is over 16 KiB"},
        {"request line of 100 KiB", "GET /" + big + " HTTP/1.1\r\n" + host + "\r\n", 431,
         "header is over 16 KiB"},
        {"body announced over 64 KiB", post + "Content-Length: 10000000\r\n\r\n{", 413,
         "body is over 64 KiB"},
        {"body sent over 64 KiB",
         post + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 413,
         "body is over 64 KiB"},
        {"chunked body over 64 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n19000\r\n" + std::string(0x19000, 'y') +
             "\r\n0\r\n\r\n",
         413, "body is over 64 KiB"},
        {"negative length", post + "Content-Length: -5\r\n\r\n", 400, "malformed request"},
        {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400,
         "more than one Content-Length"},
        {"two lengths in one field", post + "Content-Length: 2, 2\r\n\r\n{}", 400,
         "more than one Content-Length"},
        {"conflicting lengths", post + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", 400,
         "malformed request"},
        {"length, then chunked, hiding a set",
         post + "Content-Length: " + std::to_string(chunkedSet.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedSet,
         400, "malformed request"},
        {"chunked, then length, hiding a set",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunkedSet, 400,
         "malformed request"},
        {"an encoding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + set, 400,
         "only Transfer-Encoding taken"},
        {"two encodings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "malformed request"},
        {"two Hosts, the same", set.substr(0, set.size() - 2) + host + "\r\n", 400,
         "more than one Host"},
        {"ours, then another", set.substr(0, set.size() - 2) + "Host: evil.example\r\n\r\n", 400,
         "more than one Host"},
        {"another, then ours", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400,
         "more than one Host"},
        {"two Hosts beside an absolute target",
         "GET http://" + host_->HostHeader() + kGetTarget + " HTTP/1.1\r\n" + host + host + "\r\n",
         400, "more than one Host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        const auto begin = Clock::now();
        SendAll(fd, c.request);
        const std::string answer = ReadAnswers(fd, seconds(10));
        EXPECT_LT(Clock::now() - begin, seconds(1)) << "answered at once";
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("\"success\":false"), std::string::npos);
        // Nothing after the refused request is read as a request of its own.
        EXPECT_TRUE(ClosedWithin(fd, kSlack)) << "the connection stays open";
        close(fd);
        ExpectServed(c.name);
    }
    EXPECT_FALSE(Exists(kStore)) << "a smuggled set was applied";

    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    // JSON past the reader's depth is malformed, as any other: a 400 of the host's own.
    const HostProcess::Answer answer = host_->Post(deep);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body["error"]["message"].asString(),
              "the body is not strict JSON: nested deeper than 1000 levels")
        << answer.text;
}

// RFC 9112, 6.1: an HTTP/1.0 party may frame a body with Transfer-Encoding otherwise, so such a
// request's connection ends with its answer, kept alive or not; in HTTP/1.1 it stays.
TEST_F(HostileTest, AnHttp10RequestWithTransferEncodingIsAnsweredAndItsConnectionClosed) {
    const std::string body = R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})";
    const std::string chunked = "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n";
    const std::string chunks =
        (std::ostringstream() << std::hex << body.size()).str() + "\r\n" + body + "\r\n0\r\n\r\n";
    // What would come next on the connection: a set, which must not be read as a request.
    const std::string set =
        "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=set&tunnel_enable=true "
        "HTTP/1.1\r\n" +
        host_line_ + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        bool closes;
    };
    const Case cases[] = {
        {"HTTP/1.0, a chunked POST",
         "POST /webapi HTTP/1.0\r\n" + host_line_ + "Content-Type: application/json\r\n" + chunked +
             "\r\n" + chunks,
         true},
        {"HTTP/1.0, a chunked GET",
         std::string("GET ") + kGetTarget + " HTTP/1.0\r\n" + host_line_ + chunked +
             "\r\n0\r\n\r\n",
         true},
        {"HTTP/1.1, the same POST",
         "POST /webapi HTTP/1.1\r\n" + host_line_ + "Content-Type: application/json\r\n" + chunked +
             "\r\n" + chunks,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request));
        const std::string answer = ReadAnswers(fd, seconds(5));
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer;
        if (!c.closes) {
            EXPECT_TRUE(SendAll(
                fd, std::string("GET ") + kGetTarget + " HTTP/1.1\r\n" + host_line_ + "\r\n"));
            EXPECT_EQ(StatusOf(ReadAnswers(fd, seconds(5))), 200) << "kept alive";
            close(fd);
            continue;
        }
        EXPECT_EQ(answer.find("Connection: keep-alive"), std::string::npos) << answer;
        SendAll(fd, set);  // the host may have closed it already
        EXPECT_TRUE(ClosedWithin(fd, kSlack)) << "the connection stays open";
        close(fd);
    }
    EXPECT_FALSE(Exists(kStore)) << "the set behind it was applied";
}

TEST_F(HostileTest, WebapiTakesGetAndPostOnlyAndNeverAnswersARange) {
    const std::string& host = host_line_;
    // The target alone carries the whole set, so a host that handled HEAD or DELETE like GET would
    // create the store.
    const std::string setTarget =
        "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=set&tunnel_enable=true";
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* allow;  // the Allow header of a 405
    };
    const Case cases[] = {
        {"HEAD of a set", "HEAD " + setTarget + " HTTP/1.1\r\n" + host + "\r\n", 405, "GET, POST"},
        {"HEAD of a get", std::string("HEAD ") + kGetTarget + " HTTP/1.1\r\n" + host + "\r\n", 405,
         "GET, POST"},
        {"PUT", "PUT /webapi HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, "GET, POST"},
        {"DELETE", "DELETE " + setTarget + " HTTP/1.1\r\n" + host + "\r\n", 405, "GET, POST"},
        {"OPTIONS", "OPTIONS /webapi HTTP/1.1\r\n" + host + "\r\n", 405, "GET, POST"},
        {"POST to the page", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = Exchange(host_->Port(), c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << answer;
        EXPECT_NE(answer.find(std::string("Allow: ") + c.allow), std::string::npos) << answer;
        ExpectServed(c.name);
    }
    EXPECT_FALSE(Exists(kStore)) << "a refused set was applied";

    // A range is not answered: the whole answer comes, once.
    for (const char* range : {"bytes=0-5", "bytes=10-", "bytes=100000-200000"}) {
        // A range inside the answer, one with an open end and one past the end. A host that took
        // ranges would answer 206 or 416 to these rather than 200.
        SCOPED_TRACE(range);
        const HostProcess::Answer answer = host_->Get(kGetTarget, {{"Range", range}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.body["success"].asBool()) << answer.text;
        // Send stores header names in lower case, so the lookup must use that form.
        EXPECT_EQ(answer.headers.count("content-range"), 0u);
    }
}

TEST_F(HostileTest, PipelinedRequestsAreAllAnsweredInOrder) {
    std::string requests;
    const std::string body = R"({"api":"Nope","version":1,"method":"get"})";
    for (int i = 1; i <= 5; ++i) {
        // Its body sits between two headers: if the host took too few or too many bytes of it, the
        // requests after it would be misread.
        if (i == 3) {  // a POST among the GETs
            requests +=
                "POST /webapi HTTP/1.1\r\n" + host_line_ +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
        } else {
            // None of these methods exists, and the error names the one asked for, so each answer
            // can be matched to its request.
            requests += "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=m" +
                        std::to_string(i) + " HTTP/1.1\r\n" + host_line_ + "\r\n";
        }
    }
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    // All five requests are sent before any answer is read.
    ASSERT_TRUE(SendAll(fd, requests));
    const std::string answers = ReadAnswers(fd, seconds(10), 5);
    close(fd);
    EXPECT_EQ(Statuses(answers), (std::vector<int>{404, 404, 404, 404, 404})) << answers;
    size_t at = 0;
    // The quotes are looked for as they stand in the JSON text, each with a backslash before it.
    for (const char* says : {"method \\\"m1\\\"", "method \\\"m2\\\"", "unknown API \\\"Nope\\\"",
                             "method \\\"m4\\\"", "method \\\"m5\\\""}) {
        // Each search starts where the last text was found, so an answer that came too early is
        // missed and the check fails.
        at = answers.find(says, at);
        EXPECT_NE(at, std::string::npos) << "in order: " << says << "\n" << answers;
    }
}

TEST_F(HostileTest, SlowClientsAreCutOffAtTheHeadersTimeWhileOthersAreServed) {
    constexpr int kClients = 200;
    // All 200 connections come from this one process, so the host is started again with arguments
    // for that.
    Start(ManyConnectionsPerClient());
    // The blank line that would end the header is missing, so even sent whole this is never a
    // complete request.
    const std::string request = std::string("GET ") + kGetTarget + " HTTP/1.1\r\n";
    std::vector<int> slow;
    for (int i = 0; i < kClients; ++i) {
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // One byte a second each, as a client that never finishes its header.
    const auto begin = Clock::now();
    size_t sent = 0;
    std::vector<bool> open(slow.size(), true);
    // The loop runs past the 10 s limit by the slack, so by its end each slow connection should
    // have been cut.
    while (Clock::now() - begin < seconds(10) + kSlack) {
        for (size_t i = 0; i < slow.size(); ++i) {
            // One byte per client and round. With 500 ms between rounds, 13 s allow at most 26 of
            // the 76 bytes, so the request line never gets finished. A failed send means that the
            // host has closed the connection, which then gets no more bytes.
            if (open[i] && !SendAll(slow[i], request.substr(sent % request.size(), 1))) {
                open[i] = false;
            }
        }
        ++sent;
        ExpectServed("while slow clients send their headers");
        std::this_thread::sleep_for(milliseconds(500));
    }
    int cut = 0;
    for (int fd : slow) {
        // Adds 1 for a closed connection and 0 for an open one. A short wait is enough, as the
        // time limit has passed already.
        cut += ClosedWithin(fd, milliseconds(100));
        close(fd);
    }
    EXPECT_EQ(cut, kClients) << "the header must come whole within 10 s";
}

TEST_F(HostileTest, ASlowBodyIsCutOffWhileOthersAreServed) {
    const int slow = Connect(host_->Port());
    ASSERT_GE(slow, 0);
    // Announces 50 bytes and sends one; the rest never comes.
    ASSERT_TRUE(SendAll(slow, "POST /webapi HTTP/1.1\r\n" + host_line_ +
                                  "Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{"));
    const auto begin = Clock::now();
    ExpectServed("while a body comes slowly");
    // The host gives up on the rest of the body within its time limit.
    EXPECT_TRUE(ClosedWithin(slow, seconds(10) + kSlack));
    close(slow);
    // Together with the check above this puts the close between 9 s and 13 s: the host waited for
    // the body and did not refuse it at once.
    EXPECT_GT(Clock::now() - begin, seconds(9));
}

TEST_F(HostileTest, IdleConnectionsCostNoThreadAndAreClosedAfterTheirTime) {
    constexpr int kIdle = 1000;
    // The test holds one descriptor for each connection, besides those it has open anyway; 200 are
    // to spare for them.
    ASSERT_TRUE(RaiseDescriptors(kIdle + 200))
        << "this test needs " << kIdle + 200 << " descriptors";
    std::vector<std::string> args = ManyConnectionsPerClient();
    // The 100 beyond the idle ones leave room for the normal "get" and the kept-alive connection.
    args.insert(args.end(), {"--max-connections", std::to_string(kIdle + 100)});
    Start(args);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const auto begin = Clock::now();
    ExpectServed("beside 1000 idle connections");
    // A kept-alive connection that had its answer is idle too.
    const int kept = Connect(host_->Port());
    ASSERT_TRUE(
        SendAll(kept, std::string("GET ") + kGetTarget + " HTTP/1.1\r\n" + host_line_ + "\r\n"));
    EXPECT_EQ(StatusOf(ReadAnswers(kept, seconds(5))), 200);
    // Goes last in the list, as its idle time starts only after its answer.
    idle.push_back(kept);
    int closed = 0;
    for (int fd : idle) {
        // The connections share one deadline, 8 s after begin, instead of getting 8 s each: when 2
        // s have passed, the next may take 6 s.
        closed += ClosedWithin(fd, std::chrono::duration_cast<milliseconds>(
                                       seconds(5) + kSlack - (Clock::now() - begin)));
        close(fd);
    }
    EXPECT_EQ(closed, kIdle + 1) << "idle connections are closed after 5 s";
    // The lower bound shows that the connections were kept for a while and not closed on arrival.
    EXPECT_GT(Clock::now() - begin, seconds(4));
}

TEST_F(HostileTest, HugeHeadersAreRefusedWithoutTheHostGrowing) {
    constexpr int kClients = 8;
    constexpr size_t kHeaderBytes = 4 * 1024 * 1024;
    std::string request = std::string("GET ") + kGetTarget + " HTTP/1.1\r\n" + host_line_;
    // Many small fields rather than one large one, until the header is at least 4 MiB. The eight
    // clients together offer over 32 MiB.
    for (int i = 0; request.size() < kHeaderBytes; ++i) {
        request += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
    }
    request += "\r\n";
    // Taken before the clients start, as the base for the growth.
    const size_t before = MemoryOf(host_->Pid(), "VmRSS");
    std::vector<int> statuses(kClients, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // Each thread writes only its own element of a vector that keeps its size, so no lock is
        // needed. A status still at -1 would fail the check below.
        clients.emplace_back([&, i] { statuses[i] = StatusOf(Exchange(host_->Port(), request)); });
    }
    ExpectServed("while huge headers come");
    for (std::thread& client : clients) {
        client.join();
    }
    for (int status : statuses) {
        EXPECT_TRUE(status == 431 || status == 400) << status;
    }
    // VmHWM is the highest resident size so far, so it also shows a peak that was over before this
    // line.
    const size_t peak = MemoryOf(host_->Pid(), "VmHWM");
    // MemoryOf gives 0 when it can't read the figure, and 0 would pass the upper bound below.
    ASSERT_GT(peak, 0u);
#if VEXA_SANITIZED
    // Sanitizers keep shadow memory and quarantine: only the growth tells.
    EXPECT_LT(peak - before, 64u << 20) << "from " << before;
#else
    // 64u << 20 is 67108864 bytes, or 64 MiB, here for the whole process and not for its growth.
    EXPECT_LT(peak, 64u << 20) << "from " << before;
#endif
    RecordProperty("rss_before", std::to_string(before));
    RecordProperty("rss_peak", std::to_string(peak));
}

}  // namespace
