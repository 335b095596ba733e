// The host's access lines under a burst, with its standard error a socket of whole messages, so
// that each write(2) is seen as it was made: every write holds whole lines and fits PIPE_BUF (so
// that on a pipe it is never split or mixed with another's), every request has its line once,
// in order per connection, and a stop right after the burst, by one signal or by two, leaves
// none out.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "access_lines.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kConnections = 24;
constexpr int kRequestsEach = 40;
constexpr char kGetTarget[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";

std::string Target(int request) {
    return std::string(kGetTarget) + "&n=" + std::to_string(request);
}

// The host's standard error as whole messages, read as they come until the host is gone.
class StandardErrorWrites {
public:
    StandardErrorWrites() {
        int pair[2];
        // Without close-on-exec: the host inherits its end through the wrapper below.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0) {
            ours_ = pair[0];
            theirs_ = pair[1];
        }
    }
    ~StandardErrorWrites() {
        Release();
        if (reader_.joinable()) {
            reader_.join();
        }
        if (ours_ >= 0) {
            close(ours_);
        }
    }

    bool Made() const { return ours_ >= 0; }
    // What the host runs under: a shell that makes the socket its standard error and becomes it.
    std::vector<std::string> Wrapper() const {
        return {"sh", "-c", "exec \"$@\" 2>&" + std::to_string(theirs_), "sh"};
    }
    // Once the host has started: only the host holds the other end now.
    void Release() {
        if (theirs_ >= 0) {
            close(theirs_);
            theirs_ = -1;
        }
        if (!reader_.joinable() && ours_ >= 0) {
            reader_ = std::thread([this] { Read(); });
        }
    }
    // Every write, once the host has exited.
    const std::vector<std::string>& All() {
        if (reader_.joinable()) {
            reader_.join();
        }
        return writes_;
    }
    static std::string Joined(const std::vector<std::string>& writes) {
        std::string all;
        for (const std::string& write : writes) {
            all += write;
        }
        return all;
    }

private:
    void Read() {
        std::vector<char> message(64 * 1024);
        for (;;) {
            const ssize_t n = recv(ours_, message.data(), message.size(), 0);
            if (n <= 0) {
                return;
            }
            writes_.emplace_back(message.data(), static_cast<size_t>(n));
        }
    }

    int ours_ = -1;
    int theirs_ = -1;
    std::thread reader_;
    std::vector<std::string> writes_;
};

class AccessBatchesTest : public TempRootTest {
protected:
    void StartHost() {
        ASSERT_TRUE(writes_->Made());
        std::vector<std::string> args = WithFakeModule();
        for (const std::string& arg : ManyConnectionsPerClient()) {
            args.push_back(arg);
        }
        host_ = std::make_unique<HostProcess>(root_, args, writes_->Wrapper());
        writes_->Release();
        ASSERT_TRUE(host_->Started());
    }

    // kConnections at once, each sending kRequestsEach requests one after another on one kept
    // connection. The local port of each, in order.
    std::vector<int> Burst() {
        std::vector<int> ports(kConnections);
        std::vector<std::thread> clients;
        const std::string hostLine = "Host: " + host_->HostHeader() + "\r\n";
        for (int c = 0; c < kConnections; ++c) {
            clients.emplace_back([&, c] {
                const int fd = Connect(host_->Port());
                if (fd < 0) {
                    return;
                }
                ports[c] = LocalPort(fd);
                for (int i = 0; i < kRequestsEach; ++i) {
                    if (!SendAll(fd, "GET " + Target(i) + " HTTP/1.1\r\n" + hostLine + "\r\n") ||
                        StatusOf(ReadAnswers(fd, seconds(10))) != 200) {
                        ports[c] = -1;
                        break;
                    }
                }
                close(fd);
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        return ports;
    }

    // Every write whole lines within PIPE_BUF, and the burst's lines each once, in order per
    // connection.
    void ExpectEveryLineOnceInOrder(const std::vector<int>& ports) {
        const std::vector<std::string>& writes = writes_->All();
        const std::string log = StandardErrorWrites::Joined(writes);
        bool batched = false;
        for (const std::string& write : writes) {
            EXPECT_LE(write.size(), static_cast<size_t>(PIPE_BUF)) << write;
            EXPECT_EQ(write.back(), '\n') << "ends within a line: " << write;
            const std::vector<AccessEntry> lines = AccessEntries(write);
            batched = batched || lines.size() > 1;
        }
        EXPECT_TRUE(batched) << "no write held more than one access line";
        std::map<std::string, std::vector<std::string>> byClient;
        for (const AccessEntry& entry : AccessEntries(log)) {
            ASSERT_NE(entry.status, "malformed") << entry.line;
            byClient[entry.client].push_back(entry.target);
        }
        std::vector<std::string> expected;
        for (int i = 0; i < kRequestsEach; ++i) {
            expected.push_back(Target(i));
        }
        for (int c = 0; c < kConnections; ++c) {
            ASSERT_GT(ports[c], 0) << "connection " << c << " was not served";
            const std::vector<std::string>& seen =
                byClient["127.0.0.1:" + std::to_string(ports[c])];
            const auto differ =
                std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
            EXPECT_TRUE(seen == expected)
                << "connection " << c << ": " << seen.size() << " lines of " << expected.size()
                << ", the first that differs at " << (differ.first - seen.begin());
        }
    }

    std::unique_ptr<StandardErrorWrites> writes_ = std::make_unique<StandardErrorWrites>();
    std::unique_ptr<HostProcess> host_;
};

TEST_F(AccessBatchesTest, ABurstFromManyConnectionsLeavesEveryLineWholeOnceAndInOrder) {
    StartHost();
    const std::vector<int> ports = Burst();
    // Lines are written a short time after they are made, with the host still serving.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(host_->Stop(), 0);
    ExpectEveryLineOnceInOrder(ports);
}

TEST_F(AccessBatchesTest, AStopRightAfterABurstLeavesNoLineOut) {
    for (const int stop : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stop));
        writes_ = std::make_unique<StandardErrorWrites>();
        StartHost();
        const std::vector<int> ports = Burst();
        kill(host_->Pid(), stop);
        EXPECT_EQ(host_->Wait(), 0);
        ExpectEveryLineOnceInOrder(ports);
    }
}

TEST_F(AccessBatchesTest, ASecondSignalRightAfterABurstLeavesNoLineOut) {
    StartHost();
    // A call in flight keeps the first stop waiting; the second ends the host at once.
    const int slow = Connect(host_->Port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(SendAll(slow,
                        "GET /webapi?api=Test.Fake&version=1&method=sleep&ms=5000 "
                        "HTTP/1.1\r\nHost: " +
                            host_->HostHeader() + "\r\n\r\n"));
    const std::vector<int> ports = Burst();
    kill(host_->Pid(), SIGTERM);
    kill(host_->Pid(), SIGINT);
    EXPECT_EQ(host_->Wait(), 1) << "ended at once";
    close(slow);
    ExpectEveryLineOnceInOrder(ports);
    EXPECT_NE(StandardErrorWrites::Joined(writes_->All()).find("stopping at once"),
              std::string::npos);
}

}  // namespace
