// The cores that this process may run on.
#pragma once

// Its CPU affinity (taskset, a service's CPUAffinity=), not all of the machine's cores, and at
// least 2: as many threads as may usefully run side by side.
unsigned CoresToRunOn();

// Pins the calling thread to the index-th of the cores that it may run on now, when there are at
// least count of them and index is below count: count threads pinned so, each to a core of its
// own. False, with nothing changed, otherwise.
bool PinToCore(unsigned index, unsigned count);
