/*
 * Opens the token file, checks it and takes its first line. The checks use the open descriptor,
 * not the path, so they hold for the very file that is read. Each failure after the open passes
 * through the one close.
 */
#include "token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxTokenFileBytes = 4096;

// The mask drops the file type: a regular file's 0100644 prints as "0644".
std::string Mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
    // Without blocking, so that a FIFO planted there can't hold up the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link.
        error = errno == ELOOP ? "the token file " + path + " is a symbolic link"
                               : "cannot open the token file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        error = "cannot read the token file " + path + ": " + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        ok = false;
        error = "the token file " + path + " is not a regular file";
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ok = false;
        error = "the token file " + path + " has mode " + Mode(info.st_mode) +
                ": group and others must not have access to it (chmod 600)";
    }
    std::string content;
    // A failed check skips the loop, and reading ends at end of file or once 4096 bytes are held.
    while (ok && content.size() < kMaxTokenFileBytes) {
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            error = "cannot read the token file " + path + ": " + strerror(errno);
        } else if (n == 0) {
            break;
        } else {
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok) {
        return false;
    }
    // Without a newline, find gives npos and the whole content is taken. "abc \r\n" gives "abc";
    // leading spaces stay.
    token = content.substr(0, content.find('\n'));
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
    }
    if (token.empty()) {
        error = "the token file " + path + " holds no token";
        return false;
    }
    return true;
}
