/*
 * Caps the number of malloc arenas at what CoresToRunOn returns.
 */
#include "modules/call_memory.h"

#include <malloc.h>

#include "service/cores.h"

void BoundAllocatorArenas() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, static_cast<int>(CoresToRunOn()));
#endif
}
