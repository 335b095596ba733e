/*
 * Repeats write(2) until data is used up; empty data succeeds without a call.
 */
#include "files/write_all.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, std::string_view data) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // After 3 of 10 bytes, the next write asks for 7.
        written += static_cast<size_t>(n);
    }
    return true;
}
