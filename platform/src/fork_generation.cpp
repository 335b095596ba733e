#include "fork_generation.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vexa_platform {
namespace {

std::atomic<unsigned> gGeneration{0};

// In the new process, before fork returns there: a plain store, as a child of a process with
// other threads may do only what is safe in a signal handler.
void CountFork() {
    gGeneration.fetch_add(1, std::memory_order_relaxed);
}

const bool gCounting = pthread_atfork(nullptr, nullptr, CountFork) == 0;

}  // namespace

unsigned ForkGeneration() {
    // Without the handler (no memory to register it), the process ID tells, at a system call.
    return gCounting ? gGeneration.load(std::memory_order_relaxed)
                     : static_cast<unsigned>(getpid());
}

}  // namespace vexa_platform
