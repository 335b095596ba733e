// What an idle kept-alive connection costs the real host: 500 connections, plain and over TLS,
// each answered once and then left waiting for its next request, and the host's resident set
// read from /proc before and after.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <thread>

#include "commands.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kIdle = 500;
constexpr size_t kPlainGoal = 16 * 1024;  // bytes per idle plain connection, at most
constexpr size_t kTlsGoal = 24 * 1024;    // and per idle TLS connection
constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";

// One client connection, plain or over TLS, blocking.
class Client {
public:
    Client(int port, SSL_CTX* tls) : fd_(Connect(port)) {
        if (fd_ < 0 || tls == nullptr) {
            return;
        }
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            Close();
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request and its whole answer (its length is known from Content-Length); false when
    // it doesn't come back 200.
    bool Get(const std::string& hostHeader) {
        if (fd_ < 0) {
            return false;
        }
        const std::string request =
            std::string("GET ") + kGet + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
        if (ssl_ == nullptr) {
            return SendAll(fd_, request) && StatusOf(ReadAnswers(fd_, seconds(5))) == 200;
        }
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
            return false;
        }
        std::string answer;
        char chunk[4096];
        while (StatusOf(answer) == 0) {
            const int n = SSL_read(ssl_, chunk, sizeof(chunk));
            if (n <= 0) {
                return false;
            }
            answer.append(chunk, static_cast<size_t>(n));
        }
        return StatusOf(answer) == 200;
    }

private:
    void Close() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int fd_;
    SSL* ssl_ = nullptr;
};

class IdleMemoryTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        // The test holds a descriptor per connection too.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // The growth of the host's resident set per connection, with kIdle connections each answered
    // once and then idle; tls: their client context, or none for plain HTTP.
    size_t GrowthPerIdleConnection(SSL_CTX* tls) {
        // The first connections make what every later one reuses: the host's own first use.
        for (int i = 0; i < 8; ++i) {
            Client warm(host_->Port(), tls);
            EXPECT_TRUE(warm.Get(host_->HostHeader()));
        }
        std::this_thread::sleep_for(milliseconds(200));
        const size_t before = MemoryOf(host_->Pid(), "VmRSS");
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(std::make_unique<Client>(host_->Port(), tls));
            EXPECT_TRUE(idle.back()->Get(host_->HostHeader())) << "connection " << i;
        }
        std::this_thread::sleep_for(milliseconds(200));
        const size_t after = MemoryOf(host_->Pid(), "VmRSS");
        EXPECT_GT(before, 0u);
        EXPECT_GE(after, before);
        RecordProperty(tls ? "tls_rss_before" : "plain_rss_before", std::to_string(before));
        RecordProperty(tls ? "tls_rss_after" : "plain_rss_after", std::to_string(after));
        std::cout << (tls ? "TLS" : "plain") << ": " << kIdle << " idle connections, resident "
                  << before / 1024 << " KB before, " << after / 1024 << " KB after, "
                  << (after - before) / kIdle / 1024.0 << " KB each\n";
        return (after - before) / kIdle;
    }
};

TEST_F(IdleMemoryTest, AnIdlePlainConnectionHoldsAtMost16KB) {
    StartHost(ManyConnectionsPerClient());
    const size_t each = GrowthPerIdleConnection(nullptr);
#if !VEXA_SANITIZED  // sanitizers keep shadow memory and quarantine of their own
    EXPECT_LE(each, kPlainGoal);
#endif
}

TEST_F(IdleMemoryTest, AnIdleTlsConnectionHoldsAtMost24KB) {
    const std::string cert = At("/cert.pem");
    const std::string key = At("/key.pem");
    const Ran made =
        RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.status, 0) << made.output;
    chmod(key.c_str(), 0600);
    std::vector<std::string> args = ManyConnectionsPerClient();
    args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
    StartHost(args);
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
    ASSERT_TRUE(tls);
    const size_t each = GrowthPerIdleConnection(tls.get());
#if !VEXA_SANITIZED
    EXPECT_LE(each, kTlsGoal);
#endif
}

}  // namespace
