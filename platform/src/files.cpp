/*
 * Reads whole files below the root folder, swaps in new contents and keeps writers apart,
 * resolving names against open folder descriptors instead of full paths. A Folder holds such a
 * descriptor, so its reads and replacements, and a FileLock made on it, stay in the same folder
 * even if its path is renamed meanwhile. Writers of one name need to take turns, with the FileLock
 * held around ReplaceFile, because they share one temporary name. Failures are reported to syslog
 * where they occur, while a missing file is returned as Missing without a report.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "root.h"

namespace vexa_platform {

namespace {

constexpr std::chrono::seconds kLockTimeLimit{2};
// Waits double from here up to the longest: 50, 100, 200, 400, 800, 1600, 3200 microseconds, then
// 5 ms each. A short hold is noticed quickly and a long one costs little polling.
constexpr std::chrono::microseconds kFirstLockRetry{50};
constexpr std::chrono::milliseconds kLongestLockRetry{5};
constexpr mode_t kLockMode = 0600;
constexpr char kLockSuffix[] = ".lock";
constexpr char kTemporarySuffix[] = ".tmp";

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A write may take only part of the data, so the loop goes on from what was accepted. A result of
// 0 counts as failure, since retrying it could loop forever.
bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the open file fd, shown in reports as shown.
FileRead ReadOpen(int fd, const std::string& shown, std::string& content, size_t maxSize,
                  struct stat& version) {
    // Taken from the open descriptor and before the first read: the version belongs to the file
    // being read even if its path is replaced, and a write during the read shows as a difference
    // from it later.
    if (fstat(fd, &version) != 0 || !S_ISREG(version.st_mode)) {
        Report("%s is not a regular file", shown.c_str());
        return FileRead::NotRegular;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Report("cannot read %s: %s", shown.c_str(), strerror(errno));
            return FileRead::Failed;
        }
        if (n == 0) {
            return FileRead::Ok;
        }
        // Checked before appending, so content never exceeds maxSize. With a limit of 4096, a file
        // of 4096 bytes passes and one of 4097 fails on its last byte.
        if (content.size() + static_cast<size_t>(n) > maxSize) {
            Report("%s is larger than %zu bytes", shown.c_str(), maxSize);
            return FileRead::Failed;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Opens name below the folder at for reading and reads it; shown names it in reports.
FileRead ReadBelow(int at, const std::string& name, const std::string& shown, std::string& content,
                   size_t maxSize, struct stat* version) {
    content.clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and
    // ReadOpen refuses it as not regular.
    const Fd fd = OpenBelow(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd.IsOpen()) {
        if (errno == ENOENT) {
            return FileRead::Missing;
        }
        if (errno == ELOOP) {
            Report("%s is a symbolic link or lies behind one", shown.c_str());
            return FileRead::NotRegular;
        }
        Report("cannot open %s: %s", shown.c_str(), strerror(errno));
        return FileRead::Failed;
    }
    struct stat read;
    const FileRead result = ReadOpen(fd.Get(), shown, content, maxSize, read);
    // A failed read leaves no partial contents behind, and the caller's version stays untouched.
    if (result != FileRead::Ok) {
        content.clear();
    } else if (version != nullptr) {
        *version = read;
    }
    return result;
}

}  // namespace

void Report(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in a path is not taken as a
    // format. Messages are cut at 511 bytes.
    syslog(LOG_ERR, "vexa-platform: %s", message);
}

// "/etc/conf" gives "/etc" and "conf", and "/conf" gives "/" and "conf". "conf" and "/etc/" return
// false and leave both outputs as they were.
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return false;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

bool IsPlatformOwnName(const std::string& name) {
    return !name.empty() && name[0] == '.' &&
           (EndsWith(name, kLockSuffix) || EndsWith(name, kTemporarySuffix));
}

FileRead ReadFile(const std::string& appliancePath, std::string& content, size_t maxSize,
                  struct stat* version) {
    content.clear();
    std::string relative;
    if (!BelowRoot(appliancePath, relative)) {
        Report("refused path %s", appliancePath.c_str());
        return FileRead::Failed;
    }
    const std::string shown = Placed(appliancePath);
    const Fd root = OpenRoot(false);
    if (!root.IsOpen()) {
        // No root folder means no file in it either, so this is Missing and not a failure.
        if (errno == ENOENT) {
            return FileRead::Missing;
        }
        Report("cannot open root folder %s: %s", RootFolder().c_str(), strerror(errno));
        return FileRead::Failed;
    }
    return ReadBelow(root.Get(), relative, shown, content, maxSize, version);
}

Folder::Folder(const std::string& appliancePath, bool create) : shown_(Placed(appliancePath)) {
    std::string relative;
    if (!BelowRoot(appliancePath, relative)) {
        Report("refused folder %s", appliancePath.c_str());
        return;
    }
    const Fd root = OpenRoot(create);
    if (!root.IsOpen()) {
        if (create || errno != ENOENT) {
            Report("cannot open root folder %s: %s", RootFolder().c_str(), strerror(errno));
        }
        return;
    }
    // An empty relative path means the root itself. It is opened again as "." because root closes
    // its own descriptor when the constructor ends.
    fd_ = relative.empty() ? Fd(openat(root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                           : OpenFolderBelow(root.Get(), relative, create);
    if (!fd_.IsOpen() && (create || errno != ENOENT)) {
        Report("cannot open folder %s: %s%s", shown_.c_str(), strerror(errno),
               errno == ELOOP ? " (a symbolic link on the way)" : "");
    }
}

FileRead Folder::ReadFile(const std::string& name, std::string& content, size_t maxSize) const {
    return ReadBelow(fd_.Get(), name, shown_ + "/" + name, content, maxSize, nullptr);
}

// Compares type, permission bits and size first, so that contents are read only when they could
// still match.
bool Folder::Holds(const std::string& name, const std::string& content, mode_t mode) const {
    const Fd fd(openat(fd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.IsOpen() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & 07777) != mode || static_cast<size_t>(info.st_size) != content.size()) {
        return false;
    }
    std::string held(content.size() + 1, '\0');  // one byte more: a file grown since the fstat
    size_t done = 0;
    for (ssize_t n; done < held.size(); done += static_cast<size_t>(n)) {
        n = read(fd.Get(), &held[done], held.size() - done);
        if (n < 0 && errno == EINTR) {
            // Zero makes the loop's step add nothing and read again; -1 would move done backwards.
            n = 0;
        } else if (n <= 0) {
            break;
        }
    }
    return done == content.size() && held.compare(0, done, content) == 0;
}

bool Folder::ReplaceFile(const std::string& name, const std::string& content, mode_t mode) const {
    const std::string temporary = "." + name + kTemporarySuffix;
    const std::string shownTemporary = shown_ + "/" + temporary;
    // A leftover from an interrupted replacement would make the O_EXCL create below fail. It goes
    // even when the target turns out to need no change.
    if (unlinkat(fd_.Get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        Report("cannot remove %s: %s", shownTemporary.c_str(), strerror(errno));
        return false;
    }
    if (Holds(name, content, mode)) {
        return true;  // nothing would change: no write, no flush
    }
    Fd fd(openat(fd_.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode));
    if (!fd.IsOpen()) {
        Report("cannot create %s: %s", shownTemporary.c_str(), strerror(errno));
        return false;
    }
    // The umask cuts the mode given to openat (0666 under 022 becomes 0644), so fchmod sets it in
    // full; otherwise Holds would never match such a file. The flush comes before the rename, so
    // that a crash can't leave the new name with unwritten contents.
    const bool written =
        fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), content) && fsync(fd.Get()) == 0;
    // Saved because close may overwrite errno. Release hands over the descriptor so that it isn't
    // closed twice, and a failing close counts as a failed write.
    const int writeErrno = errno;
    const bool closed = close(fd.Release()) == 0;
    if (!written || !closed) {
        Report("cannot write %s: %s", shownTemporary.c_str(),
               strerror(written ? errno : writeErrno));
        unlinkat(fd_.Get(), temporary.c_str(), 0);
        return false;
    }
    // Within one folder the rename is atomic: a reader opens either the old file or the complete
    // new one.
    if (renameat(fd_.Get(), temporary.c_str(), fd_.Get(), name.c_str()) != 0) {
        Report("cannot replace %s/%s: %s", shown_.c_str(), name.c_str(), strerror(errno));
        unlinkat(fd_.Get(), temporary.c_str(), 0);
        return false;
    }
    // Makes the rename itself last through a crash. On failure the result is false although the
    // new contents are already in place.
    if (fsync(fd_.Get()) != 0) {
        Report("cannot flush folder %s: %s", shown_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The lock is on a file of its own, since ReplaceFile puts a new inode at the target's name and a
// lock on the old inode would not stop a writer opening the new one.
FileLock::FileLock(const Folder& folder, const std::string& name) {
    const std::string lockName = "." + name + kLockSuffix;
    const std::string shown = folder.Shown() + "/" + lockName;
    Fd fd(openat(folder.Get(), lockName.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
    if (!fd.IsOpen()) {
        Report("cannot open lock file %s: %s", shown.c_str(), strerror(errno));
        return;
    }
    struct stat info;
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        Report("lock file %s is not a regular file of this user", shown.c_str());
        return;
    }
    // Mode 0600 keeps other ordinary users from opening the file and so from holding the lock.
    if ((info.st_mode & 07777) != kLockMode && fchmod(fd.Get(), kLockMode) != 0) {
        Report("cannot set the mode of lock file %s: %s", shown.c_str(), strerror(errno));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockTimeLimit;
    std::chrono::microseconds retry = kFirstLockRetry;
    // flock has no time limit of its own, hence the non-blocking attempts until the deadline.
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Report("cannot lock %s: %s", shown.c_str(), strerror(errno));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Report("lock file %s still held by another writer after %lld s", shown.c_str(),
                   static_cast<long long>(kLockTimeLimit.count()));
            return;
        }
        std::this_thread::sleep_for(retry);
        retry = std::min<std::chrono::microseconds>(retry * 2, kLongestLockRetry);
    }
    // Set only once the lock is held; on the earlier returns fd_ stays unopened, which tells a
    // failed lock from a held one.
    fd_ = std::move(fd);
}

}  // namespace vexa_platform
