// Files below the root, reached without following a symbolic link in any folder below it. The
// root itself may be a link.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexa_platform {

// An open file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release();

private:
    int fd_;
};

// Mode of the folders the platform creates.
constexpr mode_t kFolderMode = 0700;

// Opens the root folder ($VEXA_ROOT, following links in its own path); with create, makes it
// and its missing parents first. Not open, with errno set, when that fails.
Fd OpenRoot(bool create);

// Opens relative (parts separated by '/', none of them "." or "..") below the folder at, with
// flags and mode as openat takes them, following a link in none of its parts: ELOOP where one
// stands. Uses openat2 where the kernel has it, and otherwise opens part by part.
Fd OpenBelow(int at, const std::string& relative, int flags, mode_t mode = 0);

// Opens the folder relative below at for reading; with create, makes its missing parts first
// (kFolderMode). A link at any part fails with ELOOP.
Fd OpenFolderBelow(int at, const std::string& relative, bool create);

}  // namespace vexa_platform
