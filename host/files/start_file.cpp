/*
 * Reads a small regular file into memory after checking what was opened. In ReadStartFile the
 * first check that fails sets error, and every path after a successful open runs through the same
 * close. SetServiceOwner changes a process-wide value that the ownership check reads, so it has to
 * be called before a secret of that user is read.
 */
#include "files/start_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Until it is set, this holds the uid that stands for no user, so it adds no owner.
uid_t gServiceOwner = static_cast<uid_t>(-1);

bool OwnedByUs(uid_t owner) {
    return owner == geteuid() || owner == 0 || owner == gServiceOwner;
}

}  // namespace

void SetServiceOwner(uid_t uid) {
    gServiceOwner = uid;
}

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask drops the file type: 0100640 is shown as "0640".
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool ReadStartFile(const std::string& path, const std::string& what, bool secret,
                   std::string& content, std::string& error) {
    content.clear();
    // O_NONBLOCK: a FIFO planted at the path must not hang the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno == ELOOP ? what + " " + path + " is a symbolic link"
                               : "cannot open " + what + " " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    // Asked of the descriptor, not the path, so that the file checked is the file read even if the
    // path is replaced meanwhile. For a secret, mode 0640 fails, as 0640 & 077 is 040.
    if (fstat(fd, &info) != 0) {
        error = "cannot read " + what + " " + path + ": " + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = what + " " + path + " is not a regular file";
    } else if (secret && (info.st_mode & 077) != 0) {
        error = what + " " + path + " has mode " + ModeText(info.st_mode) +
                ": group and others must not have access to it (chmod 600)";
    } else if (secret && !OwnedByUs(info.st_uid)) {
        error = what + " " + path + " belongs to user " + std::to_string(info.st_uid) +
                ": only this host's user or root may own it (chown)";
    } else if (info.st_size > static_cast<off_t>(kMaxStartFileBytes)) {
        error = what + " " + path + " is over 64 KiB";
    } else {
        ok = true;
    }
    while (ok) {
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + what + " " + path + ": " + strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (content.size() + static_cast<size_t>(n) > kMaxStartFileBytes) {
            // Checked again because the file can grow after fstat; exactly 65536 bytes still pass.
            error = what + " " + path + " is over 64 KiB";
            ok = false;
        } else {
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (!ok) {
        // A read that fails midway leaves no part of the file with the caller.
        content.clear();
    }
    return ok;
}
