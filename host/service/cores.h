// The cores that this process may run on.
#pragma once

// Its CPU affinity (taskset, a service's CPUAffinity=), not all of the machine's cores, and at
// least 2: as many threads as may usefully run side by side.
unsigned CoresToRunOn();
