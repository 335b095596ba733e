// The launcher: a small process of its own, forked before the host starts any thread, which
// keeps the rights that the modules need (root, or --user) and starts a module's process when
// the host asks for one. The host's end of the new process's socket comes back over the
// launcher's own socket (SCM_RIGHTS). The launcher holds the root lock for the host, and ends
// with it: its own parent-death signal, and when the host's end of its socket closes it kills
// every module process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/privileges.h"

class Launcher {
public:
    // In a module's new process, with the socket that reaches the host: loads module (its place
    // among the modules, from 0) and serves it. Never returns.
    using Serve = std::function<void(int fd, size_t module)>;
    // In the launcher, before it becomes the user: loads the modules, which its module
    // processes then find loaded, so that a module's file need be readable only with the
    // rights that the host started with.
    using Preload = std::function<void()>;

    Launcher() = default;
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Forks the launcher; before any thread starts. It keeps the descriptors in kept (the root
    // lock) and standard input, output and error, closes every other, runs preload, and becomes
    // user when there is one. False with error when it can't be forked.
    bool Fork(Serve serve, const Preload& preload, const std::optional<ServiceUser>& user,
              const std::vector<int>& kept, std::string& error);

    // A new process of module: the host's end of its socket (owned by the caller) and its
    // process ID. From any thread. False with error when the launcher is gone or can't fork.
    bool Start(size_t module, int& fd, pid_t& pid, std::string& error);

    pid_t Pid() const { return pid_; }

    // Ends the launcher, and with it every module process, and waits for it: at most wait, then
    // it is killed. The root lock that it holds is free when this returns, so that a host
    // started next on the same root may take it.
    void End(std::chrono::milliseconds wait);

private:
    int socket_ = -1;  // the host's end of the launcher's socket
    pid_t pid_ = -1;
    std::mutex lock_;  // one request at a time
};
