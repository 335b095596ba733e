// The memory that module calls leave behind. malloc gives each thread that allocates an arena of
// its own, which keeps what was freed in it for that arena's next use: with a long list read on
// every I/O thread and every worker, each thread would keep a copy's worth. Bounded to as many
// arenas as reads may run side by side (one per core), the threads share what is freed instead.
#pragma once

// Before any thread but the first allocates. Does nothing where malloc has no such bound.
void BoundAllocatorArenas();
