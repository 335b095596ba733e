// Runs a test's host on fewer cores, so that the host's threads (one per core it may run on)
// are as many as the test needs.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

// While it lives, this thread, and the processes that it starts, run on the first count of its
// cores only.
class FewerCores {
public:
    explicit FewerCores(int count) {
        CPU_ZERO(&before_);
        EXPECT_EQ(sched_getaffinity(0, sizeof before_, &before_), 0);
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &fewer);
                ++taken;
            }
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
    }
    ~FewerCores() { sched_setaffinity(0, sizeof before_, &before_); }
    FewerCores(const FewerCores&) = delete;
    FewerCores& operator=(const FewerCores&) = delete;

private:
    cpu_set_t before_;
};
