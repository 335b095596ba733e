// Which process this is, told without a system call: a count of the forks that made it.
#pragma once

namespace vexa_platform {

// Changes in the new process at each fork through the C library (fork(), and what calls it), so
// that what one process opened (a socket, a notification queue) is not shared with the next:
// the child makes its own. A process made by a bare clone system call is not counted.
unsigned ForkGeneration();

}  // namespace vexa_platform
