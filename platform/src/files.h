// Files of the platform: link-safe reads and atomic, locked replacement.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexa_platform {

// Logs a platform failure to syslog at LOG_ERR, prefixed with "vexa-platform: ".
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Splits "/a/b/name" into "/a/b" and "name". False when there is no name.
bool SplitPath(const std::string& path, std::string& folder, std::string& name);

// NotRegular: a link, folder or special file stands at the name; it is never read through.
enum class FileRead { Ok, Missing, NotRegular, Failed };

// Reads the regular file at path, of at most maxSize bytes; a larger one fails.
FileRead ReadFile(const std::string& path, std::string& content, size_t maxSize);

// An open folder. Files in it are read without following links and replaced atomically.
class Folder {
public:
    // Opens path; with create, makes it and its missing parents first (mode 0755).
    Folder(const std::string& path, bool create);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // Holds the folder's exclusive lock until destruction: writers in other threads and
    // processes wait for it.
    bool Lock();

    // Reads a file of the folder, as ReadFile above.
    FileRead ReadFile(const std::string& name, std::string& content, size_t maxSize) const;

    // Replaces name with content: a new file written, flushed, renamed over the old one (or over
    // a link in its place, never through it), then the folder flushed.
    bool ReplaceFile(const std::string& name, const std::string& content, mode_t mode) const;

private:
    std::string path_;
    int fd_;
};

}  // namespace vexa_platform
