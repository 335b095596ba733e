// Reading files that the host is handed at start: a secret (a key, a token) only from a regular
// file that no one but its owner can read, and never through a symbolic link or from a FIFO.
#pragma once

#include <sys/types.h>

#include <string>

constexpr size_t kMaxStartFileBytes = 64 * 1024;

// Reads the regular file at path (not a link, at most kMaxStartFileBytes) into content. With
// secret, the file must also grant group and others nothing, and belong to this process's
// user or root (see SetServiceOwner). what names the file in errors
// ("the TLS key file").
bool ReadStartFile(const std::string& path, const std::string& what, bool secret,
                   std::string& content, std::string& error);

// A secret belongs to this process's user or to root; and to uid too, once set: the user that a
// host started as root becomes (--user).
void SetServiceOwner(uid_t uid);

// A file mode's permission bits as ls -l's octal form has them ("0640").
std::string ModeText(mode_t mode);
