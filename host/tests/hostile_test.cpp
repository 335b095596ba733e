// webapi-host under hostile HTTP on loopback: malformed requests, oversized bodies and headers,
// slow clients and many connections at once. Each gets a 4xx answer or a closed connection, and
// the host serves normally afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../../platform/tests/temp_root.h"
#include "host_process.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once answer holds a whole HTTP response: headers and the body they announce.
bool IsWhole(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    const size_t length = answer.find("Content-Length: ");
    const size_t body = length < end ? std::stoul(answer.substr(length + 16)) : 0;
    return answer.size() >= end + 4 + body;
}

// Reads one response, until the peer closes, or until the wait is over.
std::string ReadAll(int fd, std::chrono::milliseconds wait) {
    std::string answer;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && !IsWhole(answer)) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// Sends raw bytes and returns what comes back before the peer closes (or 10 s pass).
std::string Exchange(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) {
        return "connect failed";
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the host may close before reading everything
        }
        sent += static_cast<size_t>(n);
    }
    const std::string answer = ReadAll(fd, std::chrono::seconds(10));
    close(fd);
    return answer;
}

// The status of an HTTP answer, or 0 when the connection closed without one.
int StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

class HostileTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        host_ = std::make_unique<HostProcess>(root_);
        ASSERT_TRUE(host_->Started()) << host_->Log();
    }
    void TearDown() override {
        EXPECT_EQ(host_->Call("get").status, 200) << "the host no longer serves";
        EXPECT_EQ(host_->Stop(), 0) << host_->Log();
        host_.reset();
        TempRootTest::TearDown();
    }
    std::unique_ptr<HostProcess> host_;
};

TEST_F(HostileTest, MalformedAndOversizedRequestsGetA4xxOrAClosedConnection) {
    const std::string big(100 * 1024, 'x');
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n"},
        {"binary noise", std::string("\x00\xff\x13\x37\r\n\r\n", 8)},
        {"no version", "GET /webapi\r\n\r\n"},
        {"header without a colon", "GET /webapi HTTP/1.1\r\nHost: x\r\nnot a header\r\n\r\n"},
        {"header of 100 KiB", "GET /webapi HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
        {"request line of 100 KiB", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"body announced over 64 KiB",
         "POST /webapi HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n{"},
        {"body sent over 64 KiB", "POST /webapi HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(big.size()) + "\r\n\r\n" + big},
        {"chunked body over 64 KiB",
         "POST /webapi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n19000\r\n" +
             std::string(0x19000, 'y') + "\r\n0\r\n\r\n"},
        {"negative length", "POST /webapi HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
        {"path outside the page folder", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"encoded path outside the page folder",
         "GET /%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = Exchange(host_->Port(), c.request);
        const int status = StatusOf(answer);
        EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("root:"), std::string::npos);
        EXPECT_EQ(host_->Call("get").status, 200);
    }
}

TEST_F(HostileTest, ASlowClientIsCutOffWhileOthersAreServed) {
    const int slow = Connect(host_->Port());
    ASSERT_GE(slow, 0);
    ASSERT_GT(send(slow, "POST /webapi HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{", 56,
                   MSG_NOSIGNAL),
              0);
    const auto begin = Clock::now();
    EXPECT_EQ(host_->Call("get").status, 200);
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
    // The host gives up on the rest of the body within its read time limit.
    const std::string answer = ReadAll(slow, std::chrono::seconds(20));
    close(slow);
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(15));
    const int status = StatusOf(answer);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << answer;
}

TEST_F(HostileTest, ManyConnectionsAtOnceAreAllAnswered) {
    constexpr int kConnections = 100;
    std::vector<int> sockets;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = Connect(host_->Port());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    const std::string request =
        "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get HTTP/1.1\r\n"
        "Host: x\r\nConnection: close\r\n\r\n";
    for (int fd : sockets) {
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    // A burst beyond the listen backlog would stall for seconds; all are answered promptly.
    const auto begin = Clock::now();
    int answered = 0;
    for (int fd : sockets) {
        const std::string answer = ReadAll(fd, std::chrono::seconds(30));
        answered += StatusOf(answer) == 200;
        close(fd);
    }
    EXPECT_EQ(answered, kConnections);
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace
