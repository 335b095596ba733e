// A few bytes with at most one descriptor beside them, over a Unix socket (SCM_RIGHTS): how the
// launcher hands the host a module process's socket, and the host hands that process its lanes.
#pragma once

#include <cstddef>

// Sends size bytes of data, with fd when it is not -1. True when all of them went.
bool SendWithDescriptor(int socket, const void* data, size_t size, int fd);

// Receives size bytes into data (all of them, waiting for the rest), and the descriptor that
// came with them into fd (close-on-exec), else -1. True when all size bytes came; a
// descriptor that came with fewer is closed.
bool ReceiveWithDescriptor(int socket, void* data, size_t size, int& fd);
