// The sockets that carry a module process's calls and answers, one for each of the host's I/O
// threads, so that an answer wakes only the thread that sent its call. They are handed to a new
// process over its own socket (SCM_RIGHTS), which then carries nothing more: its end tells the
// host that the process is gone, and the process that the host is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lanes {

// The host: count new socket pairs, whose ends for the process are sent over fd; the host's
// own ends (non-blocking, owned by the caller) in hostEnds. False with error.
bool Send(int fd, size_t count, std::vector<int>& hostEnds, std::string& error);

// The module's process: the lanes that the host sent over fd, in the host's order. False when
// the host is gone or sent something else.
bool Receive(int fd, std::vector<int>& lanes);

}  // namespace lanes
