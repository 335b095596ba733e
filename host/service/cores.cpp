/*
 * Counts the cores in the process's affinity mask, or those the library reports if the mask can't
 * be read.
 */
#include "service/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

unsigned CoresToRunOn() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = sched_getaffinity(0, sizeof cores, &cores) == 0
                          ? CPU_COUNT(&cores)
                          : static_cast<int>(std::thread::hardware_concurrency());
    // A count of 0 or 1 gives 2.
    return std::max(2u, static_cast<unsigned>(std::max(count, 0)));
}
