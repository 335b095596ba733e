// The interface address query of a thread that keeps its netlink socket: after the thread moves
// to another network namespace (unshare, setns), the next query answers for the new one; a
// thread that stayed answers for its own; a fork's child and its parent, asking side by side,
// each get their own answers. Needs root and iproute2's ip; each case runs in a child process,
// so that the namespaces it makes go with it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/tunnel.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "in_namespace.h"

namespace {

std::string Query() {
    IPv6AddrInfo info;
    memset(&info, 0, sizeof(info));
    const int result = VEXALnxV6IPGet("tun", &info, VEXA_V6IP_GLOBAL);
    return std::to_string(result) + (result == 1 ? std::string(" ") + info.addr : "");
}

// A new network namespace for the calling thread, with "tun" holding address when one is given.
std::string EnterNamespace(const char* address) {
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + strerror(errno);
    }
    if (address == nullptr) {
        return "";
    }
    const std::string commands =
        std::string("ip tuntap add dev tun mode tun && ip link set tun up && ip -6 addr add ") +
        address + "/64 dev tun nodad";
    return std::system(commands.c_str()) == 0 ? "" : "setup failed: " + commands;
}

class NamespaceMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const bool required =
            std::getenv("CI") != nullptr || std::getenv("VEXA_REQUIRE_NETNS") != nullptr;
        std::string why;
        if (std::getenv("VEXA_EMULATED") != nullptr) {
            GTEST_SKIP() << "user-mode emulation has no network namespaces";
        } else if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
            why = "needs root and iproute2's ip";
        }
        if (!why.empty()) {
            if (required) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
    }
};

TEST_F(NamespaceMoveTest, AThreadThatMovesGetsTheAnswerOfItsNewNamespace) {
    const std::string seen = InChild([] {
        std::string why = EnterNamespace("2001:db8:a::1");
        if (!why.empty()) {
            return why;
        }
        const int first = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        std::string shown = Query() + ", " + Query();
        // A thread that stays behind, asked before and after the main thread moves.
        std::string stayed;
        bool moved = false;
        bool asked = false;
        std::mutex mutex;
        std::condition_variable changed;
        std::thread stayer([&] {
            stayed = Query();
            std::unique_lock<std::mutex> hold(mutex);
            asked = true;
            changed.notify_all();
            changed.wait(hold, [&] { return moved; });
            stayed += ", " + Query();
        });
        {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [&] { return asked; });
        }
        why = EnterNamespace("2001:db8:b::2");
        shown += " | " + Query();
        {
            const std::lock_guard<std::mutex> hold(mutex);
            moved = true;
            changed.notify_all();
        }
        stayer.join();
        why += EnterNamespace(nullptr);  // no interface "tun" at all
        shown += " | " + Query();
        if (first < 0 || setns(first, CLONE_NEWNET) != 0) {
            why += std::string("setns: ") + strerror(errno);
        }
        shown += " | " + Query();
        return why.empty() ? shown + " / " + stayed : why;
    });
    EXPECT_EQ(seen,
              "1 2001:db8:a::1, 1 2001:db8:a::1 | 1 2001:db8:b::2 | 0 | 1 2001:db8:a::1"
              " / 1 2001:db8:a::1, 1 2001:db8:a::1");
}

TEST_F(NamespaceMoveTest, AForkChildAndItsParentAskingSideBySideEachGetTheirOwnAnswers) {
    constexpr int kQueries = 300;
    const std::string seen = InChild([] {
        const std::string why = EnterNamespace("2001:db8:c::3");
        if (!why.empty()) {
            return why;
        }
        if (Query() != "1 2001:db8:c::3") {  // the socket that the child would share
            return std::string("no answer before the fork");
        }
        // The child asks in a namespace of its own, and both ask at once.
        const std::string child = InChild([] {
            const std::string moved = EnterNamespace("2001:db8:d::4");
            if (!moved.empty()) {
                return moved;
            }
            int right = 0;
            for (int i = 0; i < kQueries; ++i) {
                right += Query() == "1 2001:db8:d::4" ? 1 : 0;
            }
            return std::to_string(right);
        });
        int right = 0;
        for (int i = 0; i < kQueries; ++i) {
            right += Query() == "1 2001:db8:c::3" ? 1 : 0;
        }
        return child + " " + std::to_string(right);
    });
    EXPECT_EQ(seen, std::to_string(kQueries) + " " + std::to_string(kQueries));
}

}  // namespace
