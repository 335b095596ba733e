// The lanes that the host hands a module's process: each arrives connected to the host's end of
// the same place, in order, and a host that sends another count, or none, is refused.
#include "modules/lanes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modules/descriptor_passing.h"
#include "socket_pair.h"

namespace {

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) {
        close(fd);
    }
}

TEST(Lanes, EachArrivesInOrderJoinedToTheHostsEnd) {
    constexpr size_t kLanes = 3;
    Pair process;
    std::vector<int> host;
    std::string error;
    ASSERT_TRUE(lanes::Send(process.fd[0], kLanes, host, error)) << error;
    std::vector<int> received;
    ASSERT_TRUE(lanes::Receive(process.fd[1], received));
    ASSERT_EQ(host.size(), kLanes);
    ASSERT_EQ(received.size(), kLanes);
    for (size_t i = 0; i < kLanes; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(fcntl(host[i], F_GETFL) & O_NONBLOCK, 0) << "the host's end never blocks";
        EXPECT_NE(fcntl(received[i], F_GETFD) & FD_CLOEXEC, 0) << "no service script takes it";
        const char sent = static_cast<char>('a' + i);
        ASSERT_EQ(write(host[i], &sent, 1), 1);
        char got = 0;
        ASSERT_EQ(read(received[i], &got, 1), 1);
        EXPECT_EQ(got, sent);
    }
    CloseAll(host);
    CloseAll(received);
}

TEST(Lanes, WhatIsNotTheHostsHandingIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;  // each sent with a lane; nothing more after them
    };
    const Case cases[] = {
        {"a count of none", {0}},
        {"counts that differ", {2, 3}},
        {"fewer lanes than told", {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair process;
        for (const uint32_t count : c.counts) {
            // A lane of its own for each message, sent as the host sends its lanes.
            Pair lane;
            ASSERT_TRUE(SendWithDescriptor(process.fd[0], &count, sizeof count, lane.fd[1]));
        }
        shutdown(process.fd[0], SHUT_WR);  // the host is gone after them
        std::vector<int> received;
        EXPECT_FALSE(lanes::Receive(process.fd[1], received));
        CloseAll(received);
    }
}

}  // namespace
