// Counts the program's heap allocations, in two kinds: calls of operator new, and calls of the C
// allocator (malloc, calloc, realloc and the aligned forms) made directly, as JsonCpp makes them
// for every text and key. Defined in the benchmark program, both stand in front of the C and C++
// runtimes for every library, the loaded module included.
#pragma once

namespace counting {

struct Allocations {
    unsigned long news = 0;
    unsigned long mallocs = 0;
};

// The calls counted so far, by every thread of the program.
Allocations Count();

}  // namespace counting
