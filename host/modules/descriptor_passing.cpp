/*
 * Carries a short message over a Unix socket, with one open descriptor as ancillary data when the
 * caller has one. Both functions describe the same layout, one data part and a control buffer with
 * room for one int, so what one sends the other can read. The result reflects the byte count
 * alone, so a receiver that needs the descriptor has to check fd as well.
 */
#include "modules/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SendWithDescriptor(int socket, const void* data, size_t size, int fd) {
    iovec part{const_cast<void*>(data), size};
    // The buffer is accessed through cmsghdr pointers, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

bool ReceiveWithDescriptor(int socket, void* data, size_t size, int& fd) {
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    // After a failed recvmsg the zeroed control buffer matches no SCM_RIGHTS header, so fd stays
    // -1.
    fd = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
    }
    if (got != static_cast<ssize_t>(size) && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return got == static_cast<ssize_t>(size);
}
