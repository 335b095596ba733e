// Interface address query, from the kernel's list of interface addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <vexa/tunnel.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace {

bool IsGlobal(const in6_addr& address) {
    return !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_LOOPBACK(&address) &&
           !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_SITELOCAL(&address) &&
           !IN6_IS_ADDR_MULTICAST(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}

// Prefix length from a netmask of leading ones.
uint16_t PrefixLength(const sockaddr* netmask) {
    if (netmask == nullptr || netmask->sa_family != AF_INET6) {
        return 0;
    }
    const auto& mask = reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr;
    uint16_t bits = 0;
    for (unsigned char byte : mask.s6_addr) {
        for (; byte & 0x80; byte = static_cast<unsigned char>(byte << 1)) {
            ++bits;
        }
    }
    return bits;
}

}  // namespace

extern "C" int VEXALnxV6IPGet(const char* ifname, IPv6AddrInfo* info, int flags) {
    if (ifname == nullptr || info == nullptr || flags != VEXA_V6IP_GLOBAL ||
        strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ) {
        vexa_platform::Report("refused interface address query");
        return -1;
    }
    // A missing interface (the tunnel is down) needs no walk through every address.
    if (if_nametoindex(ifname) == 0 && errno == ENODEV) {
        return 0;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        vexa_platform::Report("cannot list interface addresses: %s", strerror(errno));
        return -1;
    }
    int found = 0;
    for (const ifaddrs* entry = list; entry != nullptr && found == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
            strcmp(entry->ifa_name, ifname) != 0) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (!IsGlobal(address->sin6_addr)) {
            continue;
        }
        memset(info, 0, sizeof(*info));
        inet_ntop(AF_INET6, &address->sin6_addr, info->addr, sizeof(info->addr));
        info->prefixLen = PrefixLength(entry->ifa_netmask);
        info->scope = 0;
        info->ifindex = if_nametoindex(ifname);
        found = 1;
    }
    freeifaddrs(list);
    return found;
}
