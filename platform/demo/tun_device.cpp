/*
 * Makes and configures a network interface through the kernel's ioctl calls. CreateTun comes
 * first, and its descriptor must stay open while ConfigureTun works on the interface by name
 * through a socket of its own. ConfigureTun undoes nothing when a step fails: the caller closes
 * the TUN descriptor, and address and route go with the device.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace vexa_demo {
namespace {

constexpr char kTunDevice[] = "/dev/net/tun";
constexpr unsigned kDefaultRouteMetric = 1024;  // as ip(8) gives a route

// The kernel's argument of SIOCSIFADDR for IPv6 (struct in6_ifreq of linux/ipv6.h, which
// clashes with the C library's netinet/in.h).
struct In6IfReq {
    // The kernel reads these 24 bytes as they lie (16 for the address, 4 and 4), so order and
    // widths must stay.
    in6_addr address;
    uint32_t prefixLength;
    int index;
};

std::string Failed(const std::string& what) {
    return what + ": " + strerror(errno);
}

}  // namespace

int CreateTun(const char* name, std::string& why) {
    const int fd = open(kTunDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = Failed(std::string("cannot open ") + kTunDevice);
        return -1;
    }
    ifreq request{};
    // The zeroed request keeps its last byte as the NUL, so a name over 15 characters is cut.
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // IFF_TUN carries IP packets without Ethernet headers, and IFF_NO_PI leaves out the 4 bytes of
    // packet information before each.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        why = Failed(std::string("cannot make the TUN device ") + name);
        close(fd);
        return -1;
    }
    return fd;
}

bool ConfigureTun(const char* name, const in6_addr& address, unsigned prefixLength,
                  bool defaultRoute, std::string& why) {
    const vexa_platform::Fd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
        why = Failed("cannot open an IPv6 socket");
        return false;
    }
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and IFF_UP
    // is added to them. This precedes the route, which the kernel refuses on an interface that is
    // down.
    ifreq flags{};
    strncpy(flags.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(socket.Get(), SIOCGIFFLAGS, &flags) != 0) {
        why = Failed(std::string("cannot read the flags of ") + name);
        return false;
    }
    flags.ifr_flags |= IFF_UP;
    if (ioctl(socket.Get(), SIOCSIFFLAGS, &flags) != 0) {
        why = Failed(std::string("cannot set ") + name + " up");
        return false;
    }
    const int index = static_cast<int>(if_nametoindex(name));
    if (index == 0) {
        why = Failed(std::string("cannot find ") + name);
        return false;
    }
    In6IfReq addressRequest{address, prefixLength, index};
    if (ioctl(socket.Get(), SIOCSIFADDR, &addressRequest) != 0) {
        why = Failed(std::string("cannot give ") + name + " its address");
        return false;
    }
    if (defaultRoute) {
        in6_rtmsg route{};  // destination ::/0
        // Without RTF_GATEWAY there is no next hop: packets go straight to the interface named by
        // its index.
        route.rtmsg_flags = RTF_UP;
        route.rtmsg_metric = kDefaultRouteMetric;
        route.rtmsg_ifindex = index;
        if (ioctl(socket.Get(), SIOCADDRT, &route) != 0) {
            why = Failed(std::string("cannot add the default IPv6 route through ") + name);
            return false;
        }
    }
    return true;
}

bool InterfaceExists(const char* name) {
    return if_nametoindex(name) != 0;
}

}  // namespace vexa_demo
