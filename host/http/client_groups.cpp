/*
 * Turns a client address into the groups it is counted in, and gives a group its limit, hash and
 * text. The constructor brings IPv4 and IPv6 to one 16-byte form and cuts it to each level's
 * prefix, so that addresses sharing a prefix yield equal groups. Hash and comparison read all 16
 * bytes, so they rely on those beyond the prefix being zero.
 */
#include "http/client_groups.h"

#include <cstdint>
#include <limits>

namespace http_server {

namespace ip = boost::asio::ip;

size_t ClientGroup::Scale() const {
    for (const GroupLevel& level : kIpv6Levels) {
        if (level.prefix == prefix) {
            return level.scale;
        }
    }
    return kWidestScale;
}

size_t ClientGroup::Limit(size_t perAddress) const {
    const size_t scale = Scale();
    // Dividing first keeps the product from wrapping: 20 per address gives a /56 160, while a
    // limit too large to multiply becomes the largest size.
    return perAddress > std::numeric_limits<size_t>::max() / scale
               ? std::numeric_limits<size_t>::max()
               : perAddress * scale;
}

size_t ClientGroupHash::operator()(const ClientGroup& group) const {
    // FNV-1a: the tables that use it are bounded, so nothing here needs to resist the clients
    // more than their bucket lists do.
    uint64_t hash = 14695981039346656037ull ^ group.prefix;
    for (const unsigned char byte : group.bytes) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    // Folds the high half into the low bits, the only ones that a modulo by a power of two looks
    // at.
    return static_cast<size_t>(hash ^ (hash >> 32));
}

ClientGroups::ClientGroups(const ip::address& client) {
    const bool v4 = client.is_v4() || client.to_v6().is_v4_mapped();
    const ip::address_v6 v6 =
        client.is_v4() ? ip::make_address_v6(ip::v4_mapped, client.to_v4()) : client.to_v6();
    const ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (const GroupLevel& level : kIpv6Levels) {
        ClientGroup& group = groups_[count_++];
        group.prefix = level.prefix;
        // For a /56 this copies bytes 0 to 6 and leaves the other nine zero.
        for (size_t bit = 0; bit < level.prefix; bit += 8) {
            group.bytes[bit / 8] = bytes[bit / 8];  // the levels are whole bytes
        }
        if (v4) {
            break;  // an IPv4 address counts alone
        }
    }
}

std::string Describe(const ClientGroup& group) {
    const ip::address_v6 v6(group.bytes);
    if (!group.IsAddress()) {
        return v6.to_string() + "/" + std::to_string(group.prefix);
    }
    if (v6.is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    }
    return v6.to_string();
}

}  // namespace http_server
