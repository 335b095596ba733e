// The access token that API requests must bear, read from a file that only its owner can read.
#pragma once

#include <cstddef>
#include <string>

// What a token must be: printable ASCII without spaces, long enough not to be guessed, and short
// enough to fit in a request header with room to spare.
constexpr size_t kMinTokenBytes = 16;
constexpr size_t kMaxTokenBytes = 1024;

// Reads the token in path: the file's text without the white space around it (the final newline
// too). False with error set, naming the file, when the file is missing, a symbolic link, not a
// regular file (a FIFO is not waited on), readable or writable by group or others (the message
// names its mode), over 64 KiB, or when the token is empty, shorter than kMinTokenBytes, longer
// than kMaxTokenBytes, or has a space, a control character or a byte that is not ASCII in it.
// The message never shows the token.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);
