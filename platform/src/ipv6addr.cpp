// Interface address query, asked of the kernel on each call over a netlink socket: the
// interface's index (SIOCGIFINDEX), then a dump of its IPv6 addresses, which the kernel filters
// to that interface where it can (NETLINK_GET_STRICT_CHK).
//
// Each thread keeps its socket from call to call. A socket answers for the network namespace it
// was made in, so the answer must come from one of the calling thread's current namespace: each
// call reads the thread's namespace link (/proc/thread-self/ns/net, held open: one readlinkat,
// "net:[inode]"), and a thread whose namespace is no longer the socket's (setns, unshare) gets a
// new socket. The socket holds its namespace alive, so no other namespace can have that inode
// meanwhile: the same text is the same namespace. A namespace changes only by the thread itself,
// so it can't change between that check and the query. After a fork the child makes its own
// socket and link (the link is the parent thread's, the socket shared with the parent). Where the
// link can't be read (no /proc), each call makes a socket of its own, as the first call does.
// The socket and the link are two descriptors per calling thread, closed when the thread ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vexa/tunnel.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "fork_generation.h"

namespace {

using vexa_platform::Fd;
using vexa_platform::Report;

constexpr size_t kReceiveBuffer = 32768;
constexpr char kThreadNamespace[] = "/proc/thread-self/ns/net";
constexpr size_t kNamespaceText = 64;  // "net:[" an inode number "]"

// A thread's socket, with what it needs to tell that it still answers for the thread.
struct ThreadSocket {
    unsigned generation = vexa_platform::ForkGeneration();
    Fd namespaceLink;              // the thread's namespace link itself, not followed
    char space[kNamespaceText]{};  // what the link read when the socket was made
    size_t spaceLength = 0;
    Fd socket;
    uint32_t sequence = 0;
};

thread_local ThreadSocket tRoute;

Fd MakeSocket() {
    Fd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.IsOpen()) {
        Report("cannot open a netlink socket: %s", strerror(errno));
        return socket;
    }
    // Without strict checking (older kernels, emulators) the dump holds every interface's
    // addresses, and those of others are skipped here.
    const int strict = 1;
    setsockopt(socket.Get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof(strict));
    return socket;
}

// The socket for this call: the thread's own, made anew when it doesn't answer for the thread's
// namespace; or, when the namespace can't be told, one for this call alone, held by oneCall.
// -1 when none can be had (reported).
int SocketForCall(Fd& oneCall) {
    ThreadSocket& route = tRoute;
    const unsigned generation = vexa_platform::ForkGeneration();
    if (route.generation != generation) {
        // Closes this process's copies only.
        route.namespaceLink = Fd();
        route.socket = Fd();
        route.generation = generation;
    }
    if (!route.namespaceLink.IsOpen()) {
        route.namespaceLink = Fd(open(kThreadNamespace, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    char space[kNamespaceText];
    const ssize_t length = route.namespaceLink.IsOpen()
                               ? readlinkat(route.namespaceLink.Get(), "", space, sizeof(space))
                               : -1;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(space)) {
        route.socket = Fd();
        oneCall = MakeSocket();
        return oneCall.Get();
    }
    const auto size = static_cast<size_t>(length);
    if (!route.socket.IsOpen() || size != route.spaceLength ||
        memcmp(space, route.space, size) != 0) {
        route.socket = MakeSocket();
        memcpy(route.space, space, size);
        route.spaceLength = size;
    }
    return route.socket.Get();
}

bool IsGlobal(const in6_addr& address) {
    return !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_LOOPBACK(&address) &&
           !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_SITELOCAL(&address) &&
           !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}

bool AskForAddresses(int socket, int index, uint32_t sequence) {
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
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
    if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return nullptr;
    }
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (message->ifa_family != AF_INET6 || static_cast<int>(message->ifa_index) != index) {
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

// Reads the dump of the request with sequence to its end; 1 with info filled from the first
// global address, 0 without one, -1 when the dump fails. Messages from anyone but the kernel,
// and those of another request (one that failed on a kept socket), are skipped.
int ReadAddresses(int socket, const char* ifname, int index, uint32_t sequence,
                  IPv6AddrInfo* info) {
    alignas(nlmsghdr) char buffer[kReceiveBuffer];
    int found = 0;
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof(sender);
        const ssize_t received = recvfrom(socket, buffer, sizeof(buffer), 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            Report("cannot read the addresses of %s: %s", ifname,
                   received < 0 ? strerror(errno) : "end of the dump missing");
            return -1;
        }
        if (sender.nl_pid != 0) {
            continue;
        }
        // The messages of this part, each checked to lie whole within what was received.
        const auto size = static_cast<size_t>(received);
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) {
                break;
            }
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                const bool whole = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                Report("cannot list the addresses of %s: %s", ifname,
                       whole ? strerror(-error->error) : "a cut error message");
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
    Fd oneCall;
    const int socket = SocketForCall(oneCall);
    if (socket < 0) {
        return -1;
    }
    ifreq request{};
    memcpy(request.ifr_name, ifname, strnlen(ifname, IFNAMSIZ));
    if (ioctl(socket, SIOCGIFINDEX, &request) != 0) {
        if (errno == ENODEV) {
            return 0;  // no such interface: the tunnel is down
        }
        Report("cannot look up interface %s: %s", ifname, strerror(errno));
        return -1;
    }
    const uint32_t sequence = ++tRoute.sequence;
    int found = -1;
    if (!AskForAddresses(socket, request.ifr_ifindex, sequence)) {
        Report("cannot ask for the addresses of %s: %s", ifname, strerror(errno));
    } else {
        found = ReadAddresses(socket, ifname, request.ifr_ifindex, sequence, info);
    }
    if (found < 0 && socket == tRoute.socket.Get()) {
        tRoute.socket = Fd();  // whatever is left of the failed dump goes with it
    }
    return found;
}
