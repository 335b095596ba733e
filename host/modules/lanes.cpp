#include "modules/lanes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lanes {

namespace {

// More would say that the other end is not what it should be.
constexpr uint32_t kMaxLanes = 4096;

bool SendOne(int fd, uint32_t count, int lane) {
    iovec part{&count, sizeof count};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &lane, sizeof lane);
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof count);
}

// One lane and the count that comes with each; -1 when none came.
int ReceiveOne(int fd, uint32_t& count) {
    iovec part{&count, sizeof count};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    int lane = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(&lane, CMSG_DATA(header), sizeof lane);
        }
    }
    if (got != static_cast<ssize_t>(sizeof count) && lane >= 0) {
        close(lane);
        lane = -1;
    }
    return lane;
}

}  // namespace

bool Send(int fd, size_t count, std::vector<int>& hostEnds, std::string& error) {
    hostEnds.clear();
    for (size_t i = 0; i < count; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = std::string("cannot make a socket for its calls: ") + strerror(errno);
        } else if (fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0 ||
                   !SendOne(fd, static_cast<uint32_t>(count), pair[1])) {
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
    uint32_t count = 1;
    while (lanes.size() < count) {
        uint32_t told = 0;
        const int lane = ReceiveOne(fd, told);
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
