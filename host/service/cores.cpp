/*
 * Reads the calling thread's affinity mask to count its cores, and pins the thread to one of them,
 * chosen by rank.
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
    return std::max(2u, static_cast<unsigned>(std::max(count, 0)));
}

bool PinToCore(unsigned index, unsigned count) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (index >= count || sched_getaffinity(0, sizeof cores, &cores) != 0 ||
        CPU_COUNT(&cores) < static_cast<int>(count)) {
        return false;
    }
    unsigned seen = 0;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        // seen advances on allowed cores alone: with cores 2, 5 and 7 allowed, index 1 passes core
        // 2 and pins to core 5.
        if (CPU_ISSET(core, &cores) && seen++ == index) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    return false;
}
