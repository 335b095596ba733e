/*
 * Opens files and folders relative to an already open folder, refusing links on the way, and hands
 * each descriptor back in an owner that closes it. One openat2 call does the whole path where the
 * kernel knows it; otherwise a walk opens one part at a time. A process-wide flag remembers that
 * openat2 is missing, so later calls go straight to the walk. Creating folders always takes the
 * walk, after a plain open has found something missing.
 */
#include "paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "root.h"

namespace vexa_platform {

Fd::~Fd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        // Release leaves other at -1, so its destructor can't close the descriptor now held here.
        fd_ = other.Release();
    }
    return *this;
}

int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 answered ENOSYS (an old kernel, or an emulator that doesn't know it).
std::atomic<bool> gWithoutOpenat2{false};

// Empty parts are dropped: "a//b/" gives "a" and "b", while "" or "/" gives none, which OpenBelow
// refuses with EINVAL.
std::vector<std::string> Parts(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (end > start) {
            parts.push_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// openat2 refusing every link; -1 with ENOSYS where it is missing.
int OpenWithoutLinks(int at, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // Unlike openat, openat2 fails with EINVAL on a nonzero mode without O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(syscall(SYS_openat2, at, relative.c_str(), &how, sizeof(how)));
#else
    (void)at;
    (void)relative;
    (void)flags;
    (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

// Opens each part in turn; every folder without following a link, with mkdirat first when
// create is set; the last part with flags.
Fd OpenPartByPart(int at, const std::vector<std::string>& parts, int flags, mode_t mode,
                  bool create) {
    Fd folder;
    int current = at;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (create && mkdirat(current, parts[i].c_str(), kFolderMode) != 0 && errno != EEXIST) {
            return Fd();
        }
        // The new folder is opened through current before the assignment closes the previous one.
        folder = Fd(openat(current, parts[i].c_str(), kFolderFlags));
        if (!folder.IsOpen()) {
            return Fd();
        }
        current = folder.Get();
    }
    // EEXIST may also mean a file or link; the open below, with kFolderFlags, refuses those.
    if (create && mkdirat(current, parts.back().c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return Fd();
    }
    return Fd(openat(current, parts.back().c_str(), flags | O_NOFOLLOW, mode));
}

}  // namespace

Fd OpenRoot(bool create) {
    const std::string root = RootFolder();
    if (create) {
        // For "/a/b" this makes "/a", then, with slash at npos, the whole "/a/b", and stops.
        for (size_t slash = root.find('/', 1);; slash = root.find('/', slash + 1)) {
            if (mkdir(root.substr(0, slash).c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return Fd();
            }
            if (slash == std::string::npos) {
                break;
            }
        }
    }
    return Fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Fd OpenBelow(int at, const std::string& relative, int flags, mode_t mode) {
    const std::vector<std::string> parts = Parts(relative);
    if (parts.empty()) {
        errno = EINVAL;
        return Fd();
    }
    if (!gWithoutOpenat2.load(std::memory_order_relaxed)) {
        const int fd = OpenWithoutLinks(at, relative, flags | O_NOFOLLOW, mode);
        // Only ENOSYS leads to the walk; another error, such as ELOOP, is the final answer.
        if (fd >= 0 || errno != ENOSYS) {
            return Fd(fd);
        }
        gWithoutOpenat2.store(true, std::memory_order_relaxed);
    }
    return OpenPartByPart(at, parts, flags, mode, false);
}

Fd OpenFolderBelow(int at, const std::string& relative, bool create) {
    Fd folder = OpenBelow(at, relative, kFolderFlags);
    // errno is still that of OpenBelow here.
    if (folder.IsOpen() || !create || errno != ENOENT) {
        return folder;
    }
    return OpenPartByPart(at, Parts(relative), kFolderFlags, 0, true);
}

}  // namespace vexa_platform
