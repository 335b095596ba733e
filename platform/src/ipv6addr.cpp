// Interface address query, asked of the kernel on each call over one netlink socket: the
// interface's index (SIOCGIFINDEX), then a dump of its IPv6 addresses, which the kernel filters
// to that interface where it can (NETLINK_GET_STRICT_CHK). A fresh socket belongs to the caller's
// network namespace, so the answer is always that of the caller's current one.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vexa/tunnel.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace {

using vexa_platform::Fd;
using vexa_platform::Report;

constexpr size_t kReceiveBuffer = 32768;

bool IsGlobal(const in6_addr& address) {
    return !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_LOOPBACK(&address) &&
           !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_SITELOCAL(&address) &&
           !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}

bool AskForAddresses(int socket, int index) {
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    request.message.ifa_index = static_cast<unsigned>(index);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(socket, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel)) == static_cast<ssize_t>(sizeof(request));
}

// The address of one dumped message when it is a global address of the interface. Like the C
// library's interface list, the local address of a point-to-point link comes before its peer's.
const in6_addr* GlobalAddressOf(const nlmsghdr* header, int index) {
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (header->nlmsg_type != RTM_NEWADDR || message->ifa_family != AF_INET6 ||
        static_cast<int>(message->ifa_index) != index) {
        return nullptr;
    }
    const in6_addr* address = nullptr;
    const in6_addr* local = nullptr;
    int length = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr* attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (RTA_PAYLOAD(attribute) < sizeof(in6_addr)) {
            continue;
        }
        const auto* value = static_cast<const in6_addr*>(RTA_DATA(attribute));
        if (attribute->rta_type == IFA_ADDRESS) {
            address = value;
        } else if (attribute->rta_type == IFA_LOCAL) {
            local = value;
        }
    }
    const in6_addr* own = local != nullptr ? local : address;
    return own != nullptr && IsGlobal(*own) ? own : nullptr;
}

// Reads the dump to its end; 1 with info filled from the first global address, 0 without one,
// -1 when the dump fails.
int ReadAddresses(int socket, const char* ifname, int index, IPv6AddrInfo* info) {
    alignas(nlmsghdr) char buffer[kReceiveBuffer];
    int found = 0;
    for (;;) {
        const ssize_t received = recv(socket, buffer, sizeof(buffer), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            Report("cannot read the addresses of %s: %s", ifname,
                   received < 0 ? strerror(errno) : "end of the dump missing");
            return -1;
        }
        int length = static_cast<int>(received);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
             NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                Report("cannot list the addresses of %s: %s", ifname, strerror(-error->error));
                return -1;
            }
            const in6_addr* address = found == 0 ? GlobalAddressOf(header, index) : nullptr;
            if (address != nullptr) {
                memset(info, 0, sizeof(*info));
                inet_ntop(AF_INET6, address, info->addr, sizeof(info->addr));
                info->prefixLen = static_cast<const ifaddrmsg*>(NLMSG_DATA(header))->ifa_prefixlen;
                info->scope = 0;
                info->ifindex = static_cast<uint32_t>(index);
                found = 1;
            }
        }
    }
}

}  // namespace

extern "C" int VEXALnxV6IPGet(const char* ifname, IPv6AddrInfo* info, int flags) {
    if (ifname == nullptr || info == nullptr || flags != VEXA_V6IP_GLOBAL ||
        strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ) {
        Report("refused interface address query");
        return -1;
    }
    const Fd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.IsOpen()) {
        Report("cannot open a netlink socket: %s", strerror(errno));
        return -1;
    }
    ifreq request{};
    memcpy(request.ifr_name, ifname, strnlen(ifname, IFNAMSIZ));
    if (ioctl(socket.Get(), SIOCGIFINDEX, &request) != 0) {
        if (errno == ENODEV) {
            return 0;  // no such interface: the tunnel is down
        }
        Report("cannot look up interface %s: %s", ifname, strerror(errno));
        return -1;
    }
    // Without strict checking (older kernels, emulators) the dump holds every interface's
    // addresses, and those of others are skipped here.
    const int strict = 1;
    setsockopt(socket.Get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof(strict));
    if (!AskForAddresses(socket.Get(), request.ifr_ifindex)) {
        Report("cannot ask for the addresses of %s: %s", ifname, strerror(errno));
        return -1;
    }
    return ReadAddresses(socket.Get(), ifname, request.ifr_ifindex, info);
}
