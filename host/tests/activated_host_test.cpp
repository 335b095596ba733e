// webapi-host under a service manager, without one as PID 1: the listener handed over by
// systemd-socket-activate, and what the host tells NOTIFY_SOCKET (READY, STOPPING, WATCHDOG).
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

namespace {

using namespace std::chrono_literals;

constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";

// A loopback port that was free a moment ago.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool HasProgram(const char* name) {
    return system(("command -v " + std::string(name) + " > /dev/null 2>&1").c_str()) == 0;
}

// The datagram socket that the host is told of in NOTIFY_SOCKET, read by the test.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = path.size() < sizeof(address.sun_path) &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }
    const std::string& Path() const { return path_; }

    // The next message, or "" when none came within wait.
    std::string Next(std::chrono::milliseconds wait) {
        const timeval timeout{static_cast<time_t>(wait.count() / 1000),
                              static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    // The messages that come within wait, in order.
    std::vector<std::string> During(std::chrono::milliseconds wait) {
        std::vector<std::string> messages;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            const std::string message =
                Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms);
            if (!message.empty()) {
                messages.push_back(message);
            }
        }
        return messages;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

bool Has(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

class ActivatedHostTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        if (!HasProgram("systemd-socket-activate")) {
            if (getenv("CI") != nullptr) {
                FAIL() << "systemd-socket-activate is missing (Debian: systemd)";
            }
            GTEST_SKIP() << "needs systemd-socket-activate (Debian: systemd)";
        }
        notify_ = std::make_unique<NotifySocket>(root_ + ".notify");
        ASSERT_TRUE(notify_->Bound()) << notify_->Path() << ": " << strerror(errno);
    }
    void TearDown() override {
        if (host_) {
            host_->Stop();
            host_.reset();
        }
        TempRootTest::TearDown();
    }

    // The host under systemd-socket-activate on a free port, with environment (NAME=VALUE).
    // systemd-socket-activate starts it at the first connection: a client connects and asks
    // "get" meanwhile, and its answer is firstAnswer_. A port taken by another between the
    // look and the bind is tried again with another one.
    void StartActivated(const std::vector<std::string>& environment) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            std::vector<std::string> wrapper{"systemd-socket-activate", "-l",
                                             "127.0.0.1:" + std::to_string(port_)};
            for (const std::string& variable : environment) {
                wrapper.insert(wrapper.end(), {"-E", variable});
            }
            // systemd-socket-activate passes on only what it is told to: the sanitizers'
            // settings too.
            for (const char* name :
                 {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
                if (getenv(name) != nullptr) {
                    wrapper.insert(wrapper.end(), {"-E", std::string(name) + "=" + getenv(name)});
                }
            }
            std::string answer;
            std::thread client([this, &answer] {
                const auto end = std::chrono::steady_clock::now() + 10s;
                int fd = -1;
                while ((fd = Connect(port_)) < 0 && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(20ms);
                }
                if (fd >= 0) {
                    SendAll(fd, std::string("GET ") + kGet + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
                    answer = ReadAnswers(fd, 15s);
                    close(fd);
                }
            });
            host_ = std::make_unique<HostProcess>(root_, std::vector<std::string>{}, wrapper);
            client.join();
            if (host_->Started()) {
                firstAnswer_ = answer;
                return;
            }
            host_.reset();
        }
    }

    std::unique_ptr<NotifySocket> notify_;
    std::unique_ptr<HostProcess> host_;
    int port_ = 0;
    std::string firstAnswer_;
};

TEST_F(ActivatedHostTest, ServesTheListenerHandedOverInsteadOfItsOwn) {
    StartActivated({});
    ASSERT_TRUE(host_ && host_->Started());
    // HostProcess asks for --listen 127.0.0.1:0; the socket handed over wins.
    EXPECT_EQ(host_->Port(), port_) << host_->Log();
    ASSERT_EQ(host_->Urls().size(), 1u);
    EXPECT_EQ(host_->Urls()[0], "http://127.0.0.1:" + std::to_string(port_) + "/");
    // The connection that started it, queued before the host ran, is answered.
    EXPECT_EQ(StatusOf(firstAnswer_), 200) << firstAnswer_;
    EXPECT_NE(firstAnswer_.find("\"success\":true"), std::string::npos) << firstAnswer_;
    const HostProcess::Answer again = host_->Get(kGet);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body["success"].asBool()) << again.text;
    EXPECT_EQ(host_->Stop(), 0) << host_->Log();
    host_.reset();
}

TEST_F(ActivatedHostTest, TellsReadyOnceItAcceptsAndStoppingOnSigterm) {
    StartActivated({"NOTIFY_SOCKET=" + notify_->Path()});
    ASSERT_TRUE(host_ && host_->Started());
    if (!WEBAPI_HOST_SYSTEMD) {
        // Built without libsystemd: it serves and stops all the same, and tells nothing.
        EXPECT_EQ(host_->Get(kGet).status, 200);
        EXPECT_EQ(host_->Stop(), 0) << host_->Log();
        host_.reset();
        EXPECT_EQ(notify_->During(300ms), std::vector<std::string>{});
        return;
    }
    const std::string ready = notify_->Next(10s);
    EXPECT_TRUE(Has(ready, "READY=1")) << "\"" << ready << "\"\n" << host_->Log();
    EXPECT_NE(ready.find("STATUS=listening on 1 socket"), std::string::npos) << ready;
    // Once READY came, a new connection is served at once.
    EXPECT_EQ(host_->Get(kGet).status, 200);
    EXPECT_EQ(StatusOf(firstAnswer_), 200) << firstAnswer_;
    // Nothing more while it serves: no watchdog was asked for, and it doesn't stop.
    EXPECT_EQ(notify_->During(300ms), std::vector<std::string>{});

    ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0);
    const std::string stopping = notify_->Next(10s);
    EXPECT_TRUE(Has(stopping, "STOPPING=1")) << "\"" << stopping << "\"";
    EXPECT_EQ(host_->Wait(), 0) << host_->Log();
    host_.reset();
}

TEST_F(ActivatedHostTest, PingsTheWatchdogAtHalfItsIntervalUntilItStops) {
    if (!WEBAPI_HOST_SYSTEMD) {
        GTEST_SKIP() << "this webapi-host was built without libsystemd and notifies nothing";
    }
    // 400 ms: pings every 200 ms, so about 5 within the second watched.
    StartActivated({"NOTIFY_SOCKET=" + notify_->Path(), "WATCHDOG_USEC=400000"});
    ASSERT_TRUE(host_ && host_->Started());
    EXPECT_TRUE(Has(notify_->Next(10s), "READY=1"));
    const std::vector<std::string> pings = notify_->During(1000ms);
    EXPECT_GE(pings.size(), 3u);
    EXPECT_LE(pings.size(), 7u);
    for (const std::string& ping : pings) {
        EXPECT_EQ(ping, "WATCHDOG=1");
    }
    ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0);
    // Pings already sent may come before STOPPING, but none after it.
    std::string message;
    for (int i = 0; i < 3 && !Has(message, "STOPPING=1"); ++i) {
        message = notify_->Next(10s);
    }
    EXPECT_TRUE(Has(message, "STOPPING=1")) << "\"" << message << "\"";
    EXPECT_EQ(host_->Wait(), 0) << host_->Log();
    host_.reset();
    EXPECT_EQ(notify_->During(500ms), std::vector<std::string>{});
}

// The threads of process pid named name.
std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name) {
    std::vector<pid_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    while (dirent* entry = folder ? readdir(folder) : nullptr) {
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), comm);
        if (entry->d_name[0] != '.' && comm == name) {
            threads.push_back(std::stoi(entry->d_name));
        }
    }
    if (folder) {
        closedir(folder);
    }
    return threads;
}

// Holds threads stopped (ptrace), each alone: the rest of their process runs on.
class HeldThreads {
public:
    explicit HeldThreads(std::vector<pid_t> threads) {
        for (pid_t thread : threads) {
            int status = 0;
            if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) {
                continue;
            }
            held_.push_back(thread);
            ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
            waitpid(thread, &status, __WALL);
        }
    }
    ~HeldThreads() {
        for (pid_t thread : held_) {
            ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
        }
    }
    size_t Count() const { return held_.size(); }

private:
    std::vector<pid_t> held_;
};

TEST_F(ActivatedHostTest, TheWatchdogIsPingedOnlyWhileEveryIoThreadGoesRoundItsLoop) {
    if (VEXA_EMULATED) {
        GTEST_SKIP() << "user-mode emulation has no ptrace";
    }
    if (!WEBAPI_HOST_SYSTEMD) {
        GTEST_SKIP() << "this webapi-host was built without libsystemd and notifies nothing";
    }
    StartActivated({"NOTIFY_SOCKET=" + notify_->Path(), "WATCHDOG_USEC=400000"});
    ASSERT_TRUE(host_ && host_->Started());
    EXPECT_TRUE(Has(notify_->Next(10s), "READY=1"));
    EXPECT_GE(notify_->During(1000ms).size(), 3u) << "pings while the threads run";
    {
        const std::vector<pid_t> io = ThreadsNamed(host_->Pid(), "webapi-io");
        ASSERT_FALSE(io.empty());
        // One I/O thread held is enough: a connection on it would get no answer.
        HeldThreads held({io.front()});
        if (held.Count() == 0) {
            if (getenv("CI") != nullptr) {
                FAIL() << "ptrace of the host's thread: " << strerror(errno);
            }
            GTEST_SKIP() << "needs ptrace of a child's thread: " << strerror(errno);
        }
        // Pings already on their way may come within the second that the loop is given.
        notify_->During(1500ms);
        EXPECT_EQ(notify_->During(1000ms), std::vector<std::string>{})
            << "pings while an I/O thread is held";
    }
    const std::vector<std::string> again = notify_->During(1500ms);
    EXPECT_FALSE(again.empty()) << "no pings once the thread goes on";
    EXPECT_EQ(host_->Get(kGet).status, 200);
}

TEST_F(ActivatedHostTest, AWatchdogForAnotherProcessIsNotPinged) {
    if (!WEBAPI_HOST_SYSTEMD) {
        GTEST_SKIP() << "this webapi-host was built without libsystemd and notifies nothing";
    }
    // WATCHDOG_PID names the process that is to ping: here not the host.
    StartActivated({"NOTIFY_SOCKET=" + notify_->Path(), "WATCHDOG_USEC=200000",
                    "WATCHDOG_PID=" + std::to_string(getpid())});
    ASSERT_TRUE(host_ && host_->Started());
    EXPECT_TRUE(Has(notify_->Next(10s), "READY=1"));
    EXPECT_EQ(notify_->During(500ms), std::vector<std::string>{});
}

}  // namespace
