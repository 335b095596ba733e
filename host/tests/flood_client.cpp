/*
 * Works both directions of one socket in a single thread. After the head is out, poll waits for
 * either side and the loop reads or sends without blocking, so a full send buffer does not keep
 * the answer from being read. Reading and sending end separately, and the loop runs until both are
 * over or the deadline passes. A failed connect or head gives an empty result.
 */
#include "flood_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "raw_client.h"

Flooded Flood(int port, const std::string& head, const std::string& filler, size_t total,
              std::chrono::seconds wait) {
    Flooded flooded;
    const int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, head)) {
        if (fd >= 0) {
            close(fd);
        }
        return flooded;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t at = 0;  // in filler
    bool sending = true;
    bool reading = true;  // a host that shuts its side is sent more still, as a hostile client does
    while ((sending || reading) && std::chrono::steady_clock::now() < deadline) {
        const short events = static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
        pollfd ready{fd, events, 0};
        // The 20 ms limit brings the loop back to its deadline check even when the socket stays
        // quiet.
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        if (reading && (ready.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                flooded.answer.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                reading = false;  // shut, or reset after the answer
            }
        }
        if (sending && (ready.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // With a filler of 10 bytes, at = 7 and 8 bytes left to send, this offers 3; once they
            // are taken, at wraps to 0.
            const size_t size = std::min(filler.size() - at, total - flooded.sent);
            const ssize_t n = send(fd, filler.data() + at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                flooded.sent += static_cast<size_t>(n);
                at = (at + static_cast<size_t>(n)) % filler.size();
                sending = flooded.sent < total;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sending = false;  // the host closed
            }
        }
    }
    close(fd);
    return flooded;
}
