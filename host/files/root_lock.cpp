/*
 * Opens the root, the lock's folder and the lock file in turn, then takes a non-blocking flock on
 * the file, so a second host fails at once instead of waiting. The PID is written only under the
 * lock, and fd_ is set only when every step succeeded. Nothing here removes the file, so its
 * presence alone doesn't mean that a host runs.
 */
#include "files/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/write_all.h"
#include "paths.h"

namespace {

constexpr mode_t kLockMode = 0600;
constexpr size_t kPidBytes = 32;

}  // namespace

RootLock::~RootLock() {
    Close();
}

void RootLock::Close() {
    if (fd_ >= 0) {
        // Resetting fd_ makes a second Close, such as the destructor's, do nothing.
        close(fd_);
        fd_ = -1;
    }
}

bool RootLock::Take(const std::string& rootPath, std::string& error) {
    using vexa_platform::Fd;
    const std::string shownFolder = rootPath + "/" + kRootLockFolder;
    const std::string shown = shownFolder + "/" + kRootLockName;
    const Fd root = vexa_platform::OpenRoot(true);
    if (!root.IsOpen()) {
        error = "cannot open the root folder " + rootPath + ": " + strerror(errno);
        return false;
    }
    const Fd folder = vexa_platform::OpenFolderBelow(root.Get(), kRootLockFolder, true);
    if (!folder.IsOpen()) {
        error = "cannot open the folder " + shownFolder + ": " + strerror(errno) +
                (errno == ELOOP || errno == ENOTDIR
                     ? " (a symbolic link, or a file, where a folder should be)"
                     : "");
        return false;
    }
    // Opened without O_TRUNC: until the lock is taken, the content may be the running holder's
    // PID.
    Fd file(openat(folder.Get(), kRootLockName,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kLockMode));
    struct stat info;
    if (!file.IsOpen() || fstat(file.Get(), &info) != 0) {
        error = "cannot open the root's lock file " + shown + ": " + strerror(errno) +
                (errno == ELOOP ? " (a symbolic link)" : "");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "the root's lock file " + shown + " is not a regular file";
        return false;
    }
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            error = "cannot lock " + shown + ": " + strerror(errno);
            return false;
        }
        char pid[kPidBytes] = {};
        const ssize_t n = pread(file.Get(), pid, sizeof(pid) - 1, 0);
        std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
        // "1234\n" gives "1234"; an empty or unreadable file leaves the PID out of the message.
        holder = holder.substr(0, holder.find('\n'));
        error = "another webapi-host" + (holder.empty() ? "" : " (PID " + holder + ")") +
                " serves the root " + rootPath + "; it holds " + shown;
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Emptied first, or "99\n" written over "12345\n" would leave "99\n45\n".
    if (ftruncate(file.Get(), 0) != 0 || !WriteAll(file.Get(), pid)) {
        error = "cannot write " + shown + ": " + strerror(errno);
        return false;
    }
    // Released from the local Fd, so that the lock outlasts this call.
    fd_ = file.Release();
    return true;
}
