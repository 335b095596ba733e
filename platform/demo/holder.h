// The process that holds the TUN device open. It keeps a lock on its file under the root
// (run/vexa/vexatunnel.holder) for as long as it lives, so that stop finds it by that lock,
// whatever its process ID is in the caller's PID namespace, and never signals another process
// that took the ID of a holder since gone.
#pragma once

#include <string>

namespace vexa_demo {

// Forks the holder, which keeps tunFd open until it is stopped, and returns once it holds its
// lock. False with why when it can't; tunFd is closed in this process either way.
bool StartHolder(int tunFd, std::string& why);

// Ends the running holder, if any, and waits until the interface is gone. False with why when
// the holder can't be ended within the time limit.
bool StopHolder(const char* interface, std::string& why);

}  // namespace vexa_demo
