// The groups that a client address counts in, for the limits that a client could otherwise escape
// by changing its address: the address itself, and for IPv6 its /64 (one segment, where a machine
// picks addresses as it likes), its /56 and its /48 (what a site is given). An IPv4 address counts
// alone, an IPv4-mapped IPv6 address as its IPv4 address. A group may do what its scale of
// addresses may: a limit per address is 4 times over for a /64, 8 times for a /56, 16 times for a
// /48. So an address that rotates within its /64 gets no more than 4 addresses would, while one
// address alone never reaches its /64's limit.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace http_server {

// One group: the bytes of its prefix (the rest zero; IPv4 as its IPv4-mapped form), and the
// prefix's length in bits (128 for an address).
struct ClientGroup {
    std::array<unsigned char, 16> bytes{};
    unsigned char prefix = 0;

    bool operator==(const ClientGroup& other) const {
        return prefix == other.prefix && bytes == other.bytes;
    }
    bool operator<(const ClientGroup& other) const {
        return prefix != other.prefix ? prefix < other.prefix : bytes < other.bytes;
    }
    // The address itself, not a prefix of it.
    bool IsAddress() const { return prefix == kAddressBits; }
    // How many addresses' worth of a limit this group has.
    size_t Scale() const;
    // A limit of perAddress for one address, as this group has it (at most the largest size).
    size_t Limit(size_t perAddress) const;

    static constexpr unsigned char kAddressBits = 128;
};

struct ClientGroupHash {
    size_t operator()(const ClientGroup& group) const;
};

// A group's prefix length and its scale.
struct GroupLevel {
    unsigned char prefix;
    size_t scale;
};
// The levels of an IPv6 address, the address first, the widest last.
inline constexpr std::array<GroupLevel, 4> kIpv6Levels = {{
    {ClientGroup::kAddressBits, 1},
    {64, 4},
    {56, 8},
    {48, 16},
}};
// The scale of the widest group.
inline constexpr size_t kWidestScale = kIpv6Levels.back().scale;

// The groups of one client: its address first, then its wider prefixes.
class ClientGroups {
public:
    ClientGroups() = default;  // none
    explicit ClientGroups(const boost::asio::ip::address& client);
    const ClientGroup* begin() const { return groups_.data(); }
    const ClientGroup* end() const { return groups_.data() + count_; }
    const ClientGroup& Address() const { return groups_[0]; }
    size_t size() const { return count_; }

private:
    std::array<ClientGroup, kIpv6Levels.size()> groups_{};
    size_t count_ = 0;
};

// "192.0.2.7", "2001:db8::7", or a prefix as "2001:db8:1:2::/64".
std::string Describe(const ClientGroup& group);

}  // namespace http_server
