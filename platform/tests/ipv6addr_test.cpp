// The interface address query, against the kernel: a missing interface, refused arguments, and a
// real tun device "tun" with a global IPv6 address in a network namespace of its own.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/tunnel.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "in_namespace.h"
#include "temp_root.h"

namespace {

TEST(Ipv6AddrTest, AMissingInterfaceOrOneWithoutAGlobalAddressIsNotConnected) {
    IPv6AddrInfo info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(VEXALnxV6IPGet("vexa-missing0", &info, VEXA_V6IP_GLOBAL), 0);
    EXPECT_EQ(VEXALnxV6IPGet("lo", &info, VEXA_V6IP_GLOBAL), 0);  // ::1 is not global
    EXPECT_STREQ(info.addr, "");
}

TEST(Ipv6AddrTest, RefusesQueriesItCannotAnswer) {
    IPv6AddrInfo info;
    EXPECT_EQ(VEXALnxV6IPGet(nullptr, &info, VEXA_V6IP_GLOBAL), -1);
    EXPECT_EQ(VEXALnxV6IPGet("tun", nullptr, VEXA_V6IP_GLOBAL), -1);
    EXPECT_EQ(VEXALnxV6IPGet("tun", &info, 0), -1);
    EXPECT_EQ(VEXALnxV6IPGet("an-interface-name-too-long", &info, VEXA_V6IP_GLOBAL), -1);
}

// Runs commands, then the query for "tun", in a child inside a new network namespace. The child
// writes the result and the address to the pipe.
std::string QueryInNamespace(const std::string& commands) {
    return InChild([&commands] {
        if (unshare(CLONE_NEWNET) != 0) {
            return std::string("unshare: ") + strerror(errno);
        }
        if (std::system(commands.c_str()) != 0) {
            return "setup failed: " + commands;
        }
        IPv6AddrInfo info;
        memset(&info, 0, sizeof(info));
        const int result = VEXALnxV6IPGet("tun", &info, VEXA_V6IP_GLOBAL);
        return std::to_string(result) + " " + info.addr + "/" + std::to_string(info.prefixLen);
    });
}

TEST(Ipv6AddrTest, ReadsTheGlobalAddressOfARealTunDevice) {
    if (std::getenv("VEXA_EMULATED") != nullptr) {
        GTEST_SKIP() << "user-mode emulation has no network namespaces";
    }
    const bool required = std::getenv("VEXA_REQUIRE_NETNS") != nullptr;
    if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
        if (required) {
            FAIL() << "needs root and iproute2's ip";
        }
        GTEST_SKIP() << "needs root and iproute2's ip";
    }
    const std::string tun = "ip tuntap add dev tun mode tun && ip link set tun up && ";
    EXPECT_EQ(QueryInNamespace(tun + "ip -6 addr add fe80::7/64 dev tun nodad && "
                                     "ip -6 addr add 2001:db8:1::5/64 dev tun nodad"),
              "1 2001:db8:1::5/64");
    EXPECT_EQ(QueryInNamespace(tun + "ip -6 addr add fe80::7/64 dev tun nodad"), "0 /0");
    EXPECT_EQ(QueryInNamespace("true"), "0 /0");  // no interface "tun" at all
    // A point-to-point address: the interface's own, not its peer's.
    EXPECT_EQ(
        QueryInNamespace(tun + "ip -6 addr add 2001:db8:1::5 peer 2001:db8:1::1 dev tun nodad"),
        "1 2001:db8:1::5/128");
    // Another interface's global address doesn't count for "tun", even one named like it.
    EXPECT_EQ(QueryInNamespace(tun + "ip tuntap add dev tun7 mode tun && ip link set tun7 up && "
                                     "ip -6 addr add 2001:db8:7::7/64 dev tun7 nodad"),
              "0 /0");
}

}  // namespace
