// Files of the platform: reads that follow no link below the root, and locked, atomic
// replacement that leaves no temporary file behind a crash for longer than the next write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "paths.h"

namespace vexa_platform {

// Logs a platform failure to syslog at LOG_ERR, prefixed with "vexa-platform: ".
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Splits "/a/b/name" into "/a/b" and "name". False when there is no name.
bool SplitPath(const std::string& path, std::string& folder, std::string& name);

// True for the names the platform gives its own lock and temporary files: ".<name>.lock" and
// ".<name>.tmp". No file of the platform's callers may have one.
bool IsPlatformOwnName(const std::string& name);

// NotRegular: a link, folder or special file stands at the name, or a link at a folder on the
// way; nothing is read through it.
enum class FileRead { Ok, Missing, NotRegular, Failed };

// Reads the regular file at an appliance path, of at most maxSize bytes (a larger one fails).
// With Ok, version holds what fstat said of the file that was read.
FileRead ReadFile(const std::string& appliancePath, std::string& content, size_t maxSize,
                  struct stat* version = nullptr);

// An open folder below the root.
class Folder {
public:
    // Opens the folder at an appliance path; with create, makes it and its missing parents
    // first (mode kFolderMode). Reports a failure.
    Folder(const std::string& appliancePath, bool create);

    bool IsOpen() const { return fd_.IsOpen(); }
    int Get() const { return fd_.Get(); }
    // The folder's path on this machine, for reports.
    const std::string& Shown() const { return shown_; }

    // Reads a file of the folder, as ReadFile above.
    FileRead ReadFile(const std::string& name, std::string& content, size_t maxSize) const;

    // Replaces name with content, unless it is a regular file that holds exactly that with that
    // mode already: the fixed temporary ".<name>.tmp" is made anew (whatever a
    // crashed writer left there goes), written, flushed and renamed over name (or over a link
    // in its place, never through it), then the folder is flushed. The caller holds name's
    // FileLock, so that no two writers share the temporary.
    bool ReplaceFile(const std::string& name, const std::string& content, mode_t mode) const;

private:
    // True when name is a regular file with content and mode.
    bool Holds(const std::string& name, const std::string& content, mode_t mode) const;

    std::string shown_;
    Fd fd_;
};

// The exclusive lock of one file of a folder, held until destruction: the lock file
// ".<name>.lock" beside it, of the platform's own making (mode 0600, owned by this user,
// opened without following a link). A lock not had within kLockTimeLimit is a reported failure.
class FileLock {
public:
    FileLock(const Folder& folder, const std::string& name);

    bool IsHeld() const { return fd_.IsOpen(); }

private:
    Fd fd_;
};

}  // namespace vexa_platform
