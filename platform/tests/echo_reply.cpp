#include "echo_reply.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kWaitMilliseconds = 1000;
// An echo request or its reply may be lost, as ping knows: a few are sent, a second apart.
constexpr int kRequests = 3;
constexpr uint16_t kIdentifier = 0x7e57;

}  // namespace

std::string EchoReply(const std::string& address) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1) {
        return "not an IPv6 address: " + address;
    }
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
        return std::string("raw ICMPv6 socket: ") + strerror(errno);
    }
    std::string why = "no echo reply from " + address + " to " + std::to_string(kRequests) +
                      " requests, each given 1 s";
    for (int sequence = 1; sequence <= kRequests && !why.empty(); ++sequence) {
        icmp6_hdr request{};  // the kernel fills in the checksum of ICMPv6
        request.icmp6_type = ICMP6_ECHO_REQUEST;
        request.icmp6_id = htons(kIdentifier);
        request.icmp6_seq = htons(static_cast<uint16_t>(sequence));
        if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) != static_cast<ssize_t>(sizeof(request))) {
            why = std::string("sendto: ") + strerror(errno);
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        // Requests of its own come back on the raw socket too: read until a reply.
        while (poll(&ready, 1, kWaitMilliseconds) == 1) {
            icmp6_hdr reply{};
            if (recv(fd, &reply, sizeof(reply), 0) >= static_cast<ssize_t>(sizeof(reply)) &&
                reply.icmp6_type == ICMP6_ECHO_REPLY && reply.icmp6_id == htons(kIdentifier)) {
                why = "";
                break;
            }
        }
    }
    close(fd);
    return why;
}
