#include "tls/machine_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

namespace {

// Names that always mean this machine (those Debian's /etc/hosts gives loopback).
constexpr const char* kLoopbackNames[] = {
    "localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback", "127.0.0.1", "[::1]"};
constexpr char kLocalSuffix[] = ".local";
// Without netlink, how often the interfaces may be read again.
constexpr std::chrono::seconds kPollInterval{1};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Letters, digits, '-' and '.': a name that DNS and a certificate can carry.
bool IsDnsName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

std::string Ipv4Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// An IPv6 address as a Host gives it; an IPv4-mapped one as IPv4.
std::string Ipv6Text(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4;
        std::copy(address.s6_addr + 12, address.s6_addr + 16,
                  reinterpret_cast<unsigned char*>(&v4));
        return Ipv4Text(v4);
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    return "[" + std::string(text) + "]";
}

std::string MachineName() {
    char machine[HOST_NAME_MAX + 1] = "";
    if (gethostname(machine, sizeof(machine) - 1) != 0 || !IsDnsName(machine)) {
        return "";
    }
    return Lower(machine);
}

// The canonical name that the resolver gives the host name, when it has dots.
std::string QualifiedName(const std::string& machine) {
    if (machine.empty()) {
        return "";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(machine.c_str(), nullptr, &hints, &found) != 0) {
        return "";
    }
    std::string name = found->ai_canonname != nullptr ? Lower(found->ai_canonname) : std::string();
    freeaddrinfo(found);
    return IsDnsName(name) && name.find('.') != std::string::npos && name != machine ? name : "";
}

// A netlink socket that hears of every IPv4 and IPv6 address added or removed; -1 when the
// kernel refuses one.
int OpenAddressEvents() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

MachineNames::MachineNames(const std::vector<std::string>& added)
    : qualified_(QualifiedName(MachineName())), netlink_(OpenAddressEvents()) {
    for (const std::string& name : added) {
        const std::string canonical = CanonicalHostName(name);
        if (!canonical.empty()) {
            added_.push_back(canonical);
        }
    }
    // Subscribed first, read then: a change in between is seen by the next look.
    set_ = Read();
    readAt_ = std::chrono::steady_clock::now();
}

MachineNames::~MachineNames() {
    if (netlink_ >= 0) {
        close(netlink_);
    }
}

std::shared_ptr<const MachineNames::Set> MachineNames::Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Changed()) {
        set_ = Read();
        readAt_ = std::chrono::steady_clock::now();
    }
    return set_;
}

std::shared_ptr<const MachineNames::Set> MachineNames::Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool MachineNames::Changed() {
    if (netlink_ < 0) {
        return std::chrono::steady_clock::now() - readAt_ >= kPollInterval;
    }
    bool changed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t got = recv(netlink_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            changed = true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // ENOBUFS: events were lost, so anything may have changed.
            return changed || (got < 0 && errno == ENOBUFS);
        }
    }
}

std::shared_ptr<const MachineNames::Set> MachineNames::Read() const {
    auto set = std::make_shared<Set>(std::begin(kLoopbackNames), std::end(kLoopbackNames));
    set->insert(added_.begin(), added_.end());
    const std::string machine = MachineName();
    if (!machine.empty()) {
        set->insert(machine);
        set->insert(machine + kLocalSuffix);
    }
    if (!qualified_.empty()) {
        set->insert(qualified_);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr) {
                continue;
            }
            if (entry->ifa_addr->sa_family == AF_INET) {
                set->insert(
                    Ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                set->insert(
                    Ipv6Text(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr));
            }
        }
        freeifaddrs(list);
    }
    return set;
}

std::string CanonicalHostName(const std::string& name) {
    if (!name.empty() && name.front() == '[') {
        if (name.size() < 3 || name.back() != ']') {
            return "";
        }
        // A zone ("%25eth0" in a URL) says which link, not which address.
        std::string literal = name.substr(1, name.size() - 2);
        literal = literal.substr(0, literal.find('%'));
        in6_addr address;
        return inet_pton(AF_INET6, literal.c_str(), &address) == 1 ? Ipv6Text(address) : "";
    }
    in6_addr address;
    if (name.find(':') != std::string::npos) {
        // Given bare, as --allow-host, a listen name or an address with its zone may: the Host
        // form has brackets.
        const std::string literal = name.substr(0, name.find('%'));
        return inet_pton(AF_INET6, literal.c_str(), &address) == 1 ? Ipv6Text(address) : "";
    }
    std::string lower = Lower(name);
    if (!lower.empty() && lower.back() == '.') {
        lower.pop_back();  // "nas.local." is the same name as "nas.local"
    }
    return lower;
}

std::vector<std::string> CertificateForm(const MachineNames::Set& set) {
    std::vector<std::string> names;
    for (const std::string& name : set) {
        if (!name.empty() && name.front() == '[') {
            // A link-local address needs a zone, which a URL for a certificate can't carry.
            if (name.rfind("[fe80:", 0) != 0) {
                names.push_back(name.substr(1, name.size() - 2));
            }
        } else if (IsDnsName(name)) {
            names.push_back(name);
        }
    }
    return names;
}
