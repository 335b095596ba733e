// One host per root: a host holds an exclusive lock on a file in the root for as long as it
// runs, with its PID in it. The kernel lets the lock go when the process ends, however it ends.
#pragma once

#include <sys/types.h>

#include <string>

// The lock file, below the root.
constexpr char kRootLockFolder[] = "run";
constexpr char kRootLockName[] = "webapi-host.lock";

class RootLock {
public:
    RootLock() = default;
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    // Takes the lock of the platform root ($VEXA_ROOT, shown as rootPath; it and the lock's
    // folder made when missing, mode 0700, without following a link below the root) and writes
    // this process's PID into it. False with error when another host holds it (naming its PID)
    // or the file can't be had.
    bool Take(const std::string& rootPath, std::string& error);
    // The lock's descriptor, for another process to hold it: a copy holds the same lock.
    int Descriptor() const { return fd_; }
    // This process's copy closed: the lock stays as long as a copy is open elsewhere.
    void Close();

private:
    int fd_ = -1;
};
