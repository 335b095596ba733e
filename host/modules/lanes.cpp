/*
 * Sets up the socket pairs between the host and a module's process. Send makes one pair per lane
 * and passes one end across; Receive gathers those ends in the same order. Each message repeats
 * the total, so the receiver learns it from the first and checks the others against it.
 */
#include "modules/lanes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "modules/descriptor_passing.h"

namespace lanes {

namespace {

// More would say that the other end is not what it should be.
constexpr uint32_t kMaxLanes = 4096;

}  // namespace

bool Send(int fd, size_t count, std::vector<int>& hostEnds, std::string& error) {
    hostEnds.clear();
    const auto told = static_cast<uint32_t>(count);  // with each lane
    for (size_t i = 0; i < count; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = std::string("cannot make a socket for its calls: ") + strerror(errno);
        } else if (fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0 ||
                   !SendWithDescriptor(fd, &told, sizeof told, pair[1])) {
            // The text is built before the closes, which may change errno.
            error =
                std::string("cannot hand its process a socket for its calls: ") + strerror(errno);
            close(pair[0]);
            close(pair[1]);
        } else {
            close(pair[1]);
            hostEnds.push_back(pair[0]);
            continue;
        }
        for (int end : hostEnds) {
            close(end);
        }
        hostEnds.clear();
        return false;
    }
    return true;
}

bool Receive(int fd, std::vector<int>& lanes) {
    // Starts at 1 so that a first message is read; its told then sets the real count. A told of 4
    // means three more messages, each saying 4. lanes has to be empty on entry, as its size
    // measures the progress.
    uint32_t count = 1;
    while (lanes.size() < count) {
        uint32_t told = 0;
        int lane = -1;
        // The result can go unread: a short or failed message leaves lane at -1.
        ReceiveWithDescriptor(fd, &told, sizeof told, lane);
        if (lane < 0) {
            return false;
        }
        lanes.push_back(lane);
        if (told == 0 || told > kMaxLanes || (lanes.size() > 1 && told != count)) {
            return false;
        }
        count = told;
    }
    return true;
}

}  // namespace lanes
