// webapi-host's access lines, read from the real host's standard error: one per request once its
// answer is sent (or "aborted" when it couldn't be), with the time, the client and the listener,
// the target without its secrets, the status, bytes and duration; refusals within a rate limit
// per client address, with a count of the lines left out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include "access_lines.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
// A call that takes this long.
constexpr int kSleepMs = 200;
const std::string kSleepTarget =
    "/webapi?api=Test.Fake&version=1&method=sleep&ms=" + std::to_string(kSleepMs);

// The local port of a connected socket.
int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// "2026-12-23T23:40:01.123Z" as a time.
SystemClock::time_point ParseTime(const std::string& text) {
    tm utc{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    return SystemClock::from_time_t(timegm(&utc)) + milliseconds(std::stoi(text.substr(20, 3)));
}

class AccessLogTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        StartHost(WithFakeModule());
        host_line_ = "Host: " + host_->HostHeader() + "\r\n";
    }
    std::string host_line_;
};

TEST_F(AccessLogTest, AnAnsweredRequestHasItsTimeClientListenerTargetStatusBytesAndDuration) {
    const std::string secrets =
        "&token=t0k3n-1&access_token=t0k3n-2&Tunnel%5FPassword=pw-1&tunnel_password=pw-2&"
        "x=kept";
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    const auto before = SystemClock::now();
    ASSERT_TRUE(
        SendAll(fd, "GET " + kSleepTarget + secrets + " HTTP/1.1\r\n" + host_line_ + "\r\n"));
    const std::string answer = ReadAnswers(fd, seconds(5));
    const auto after = SystemClock::now();
    const int port = LocalPort(fd);
    close(fd);
    ASSERT_EQ(StatusOf(answer), 200) << answer;

    const std::optional<AccessEntry> entry = AwaitEntry(
        *host_, "GET",
        kSleepTarget +
            "&token=***&access_token=***&Tunnel%5FPassword=***&tunnel_password=***&x=kept",
        "200", "Test.Fake sleep ok");
    ASSERT_TRUE(entry) << host_->Log();
    EXPECT_EQ(entry->client, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(entry->listener, "127.0.0.1:0") << "as the operator gave it";
    EXPECT_EQ(entry->bytes, static_cast<long>(answer.size())) << "every byte sent";
    const auto at = ParseTime(entry->time);
    EXPECT_GE(at, before - milliseconds(1));
    EXPECT_LE(at, after);
    // In milliseconds, from the request to its answer (the host may note its end a little after
    // the client has the answer).
    EXPECT_GE(entry->ms, kSleepMs);
    const double took = std::chrono::duration<double, std::milli>(after - before).count();
    EXPECT_LT(entry->ms, took + 1000);
    for (const char* secret : {"t0k3n-1", "t0k3n-2", "pw-1", "pw-2"}) {
        EXPECT_EQ(host_->Log().find(secret), std::string::npos) << secret;
    }

    // The server's own refusals are logged too, with why.
    const std::string refused =
        Exchange(host_->Port(), "GET / HTTP/1.1\r\n" + host_line_ +
                                    "X-Big: " + std::string(20 * 1024, 'x') + "\r\n\r\n");
    ASSERT_EQ(StatusOf(refused), 431);
    const std::optional<AccessEntry> big =
        AwaitEntry(*host_, "GET", "/", "431", "refused: the request header is over 16 KiB");
    ASSERT_TRUE(big) << host_->Log();
    EXPECT_EQ(big->bytes, static_cast<long>(refused.size()));
}

TEST_F(AccessLogTest, ACallWhoseClientLeavesIsLoggedAbortedAtOnce) {
    const std::string body =
        R"({"api":"Test.Fake","version":1,"method":"sleep","params":{"ms":300}})";
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /webapi HTTP/1.1\r\n" + host_line_ +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    std::this_thread::sleep_for(milliseconds(100));  // the call runs
    // Gone, with a reset: the connection ends at once, before the answer comes, which then
    // leads nowhere.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    const std::optional<AccessEntry> entry =
        AwaitEntry(*host_, "POST", "/webapi", "aborted", "-", milliseconds(150));
    ASSERT_TRUE(entry) << host_->Log();
    std::this_thread::sleep_for(milliseconds(400));  // the call has answered meanwhile
    EXPECT_EQ(AccessEntries(host_->Log()).size(), 1u) << "one line per request" << host_->Log();
}

TEST_F(AccessLogTest, RefusalsAreLoggedAtMostTenASecondPerClientWithACountOfTheRest) {
    constexpr int kRefused = 40;
    constexpr int kServed = 30;
    const std::string foreign =
        std::string("GET ") + kGetTarget + " HTTP/1.1\r\nHost: evil.example\r\n\r\n";
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefused; ++i) {
        ASSERT_EQ(StatusOf(Exchange(host_->Port(), foreign)), 421);
    }
    // The burst spans this many windows of a second, at most.
    const long windows =
        std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - begin).count() + 2;
    for (int i = 0; i < kServed; ++i) {  // answered requests are not limited
        ASSERT_EQ(host_->Get(kGetTarget).status, 200);
    }
    // A refusal in a later second has the count of those left out before it told.
    std::this_thread::sleep_for(milliseconds(1100));
    ASSERT_EQ(StatusOf(Exchange(host_->Port(), foreign)), 421);
    const std::regex leftOut(
        R"(left out (\d+) refused line\(s\) from 127\.0\.0\.1: over 10 a second)");
    // Every refusal is logged or counted, once its count is told.
    int refusedLines = 0;
    int servedLines = 0;
    long told = 0;
    int tellings = 0;
    for (int wait = 0; wait < 500; ++wait) {
        refusedLines = servedLines = tellings = 0;
        told = 0;
        const std::string log = host_->Log();
        for (const AccessEntry& entry : AccessEntries(log)) {
            refusedLines += entry.status == "421";
            servedLines += entry.status == "200";
        }
        for (auto it = std::sregex_iterator(log.begin(), log.end(), leftOut);
             it != std::sregex_iterator(); ++it) {
            told += std::stol((*it)[1]);
            ++tellings;
        }
        if (refusedLines + told == kRefused + 1) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(refusedLines + told, kRefused + 1) << host_->Log();
    EXPECT_GE(tellings, 1);
    EXPECT_EQ(servedLines, kServed);
    EXPECT_GE(refusedLines, 10 + 1);
    EXPECT_LE(refusedLines, 10 * windows + 1) << host_->Log();
}

}  // namespace
