#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace vexa_platform {

void Report(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    syslog(LOG_ERR, "vexa-platform: %s", message);
}

bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return false;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

namespace {

bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            Report("cannot create folder %s: %s", prefix.c_str(), strerror(errno));
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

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

std::string TemporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".%ld.%u.%08x", static_cast<long>(getpid()), counter++,
             static_cast<unsigned>(random()));
    return "." + name + suffix + ".tmp";
}

}  // namespace

Folder::Folder(const std::string& path, bool create) : path_(path), fd_(-1) {
    if (create && !MakeFolders(path)) {
        return;
    }
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && (create || errno != ENOENT)) {
        Report("cannot open folder %s: %s", path.c_str(), strerror(errno));
    }
}

Folder::~Folder() {
    if (fd_ >= 0) {
        close(fd_);  // also releases the lock
    }
}

bool Folder::Lock() {
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Report("cannot lock folder %s: %s", path_.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

namespace {

// Reads name relative to the folder at (AT_FDCWD: name is a path); shown names it in reports.
FileRead ReadAt(int at, const std::string& name, const std::string& shown, std::string& content,
                size_t maxSize) {
    content.clear();
    const int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return FileRead::Missing;
        }
        if (errno == ELOOP) {
            Report("%s is a symbolic link", shown.c_str());
            return FileRead::NotRegular;
        }
        Report("cannot open %s: %s", shown.c_str(), strerror(errno));
        return FileRead::Failed;
    }
    struct stat info;
    FileRead result = FileRead::Ok;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Report("%s is not a regular file", shown.c_str());
        result = FileRead::NotRegular;
    }
    char buffer[4096];
    while (result == FileRead::Ok) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Report("cannot read %s: %s", shown.c_str(), strerror(errno));
            result = FileRead::Failed;
        } else if (n == 0) {
            break;
        } else if (content.size() + static_cast<size_t>(n) > maxSize) {
            Report("%s is larger than %zu bytes", shown.c_str(), maxSize);
            result = FileRead::Failed;
        } else {
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (result != FileRead::Ok) {
        content.clear();
    }
    return result;
}

}  // namespace

FileRead ReadFile(const std::string& path, std::string& content, size_t maxSize) {
    return ReadAt(AT_FDCWD, path, path, content, maxSize);
}

FileRead Folder::ReadFile(const std::string& name, std::string& content, size_t maxSize) const {
    return ReadAt(fd_, name, path_ + "/" + name, content, maxSize);
}

bool Folder::ReplaceFile(const std::string& name, const std::string& content, mode_t mode) const {
    const std::string temporary = TemporaryName(name);
    const int fd =
        openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        Report("cannot create %s/%s: %s", path_.c_str(), temporary.c_str(), strerror(errno));
        return false;
    }
    const bool written = fchmod(fd, mode) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        Report("cannot write %s/%s: %s", path_.c_str(), temporary.c_str(),
               strerror(written ? errno : writeErrno));
        unlinkat(fd_, temporary.c_str(), 0);
        return false;
    }
    if (renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
        Report("cannot replace %s/%s: %s", path_.c_str(), name.c_str(), strerror(errno));
        unlinkat(fd_, temporary.c_str(), 0);
        return false;
    }
    if (fsync(fd_) != 0) {
        Report("cannot flush folder %s: %s", path_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

}  // namespace vexa_platform
