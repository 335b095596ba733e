// The access token that API requests must bear, read from a file that only its owner can read.
#pragma once

#include <string>

// Reads the first line of path, without trailing white space. False with error set when the
// file is missing, a symbolic link, not a regular file (a FIFO is not waited on), readable or
// writable by group or others (the message names its mode), or holds no token.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);
