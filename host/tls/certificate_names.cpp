/*
 * Collects the names and addresses that a certificate for a listener should carry. NamesFor takes
 * the machine's host name if it can be a DNS name, then either the listener's own host or, for a
 * wildcard, what InterfaceAddresses finds at that moment. Failed lookups are not reported: they
 * only leave names out.
 */
#include "tls/certificate_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

// A name that a certificate can carry as a DNS name: letters, digits, '-' and '.'.
bool IsDnsName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// Compares the parsed address, so other spellings such as "0:0:0:0:0:0:0:0" count too. A host name
// parses as neither family and is no wildcard.
bool IsWildcard(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    return (inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY)) ||
           (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
}

// The addresses of the interfaces that are up, but loopback's and IPv6 link-local ones (a
// browser can't name those in a URL without a zone).
std::vector<std::string> InterfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is checked before its
        // family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                      text, sizeof(text));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& address =
                reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LINKLOCAL(&address)) {
                inet_ntop(AF_INET6, &address, text, sizeof(text));
            }
        }
        // The text is still empty for other families and link-local addresses. An address found
        // twice is kept once.
        if (text[0] != '\0' &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.push_back(text);
        }
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace

CertificateNames NamesFor(const std::string& host) {
    CertificateNames names;
    // The last byte is never handed to gethostname, so the name ends in a NUL even if it was cut
    // off.
    char machine[HOST_NAME_MAX + 1] = "";
    if (gethostname(machine, sizeof(machine) - 1) == 0 && IsDnsName(machine)) {
        names.required.push_back(machine);
    }
    if (IsWildcard(host)) {
        names.extra = InterfaceAddresses();
    } else if (host != machine) {
        names.required.push_back(host);
    }
    return names;
}
