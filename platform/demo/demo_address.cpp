/*
 * Turns a user name into a fixed IPv6 address by placing a hash of the name behind a constant
 * prefix, and writes addresses as text. No state is kept, so a name gives the same address on
 * every run.
 */
#include "demo_address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace vexa_demo {
namespace {

// FNV-1a, 32 bits: small, stable across builds and architectures.
uint32_t Hash(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        // Through unsigned char, a byte such as 0xC3 enters as 195 whether plain char is signed or
        // not.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

in6_addr DemoAddress(const std::string& username) {
    const uint32_t hash = Hash(username);
    // Network order, highest hash byte first: a hash of 0x12345678 gives 2001:db8:1234:5678::1.
    const uint8_t bytes[16] = {0x20,
                               0x01,
                               0x0d,
                               0xb8,
                               static_cast<uint8_t>(hash >> 24),
                               static_cast<uint8_t>(hash >> 16),
                               static_cast<uint8_t>(hash >> 8),
                               static_cast<uint8_t>(hash),
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               1};
    in6_addr address{};
    for (int i = 0; i < 16; ++i) {
        address.s6_addr[i] = bytes[i];
    }
    return address;
}

std::string AddressText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    return text;
}

}  // namespace vexa_demo
