// Tunnel configuration store and interface address query.
#pragma once

#include <cstddef>
#include <cstdint>

// The tunnel account record, exchanged byte for byte with the store. Each text ends with a NUL
// within its field.
#pragma pack(push, 1)
struct TunnelConfig {
    uint8_t anonymous;   // nonzero: no authentication
    char isp[256];       // tunnel provider
    char username[256];  // account user name
    char password[32];   // account password
};
#pragma pack(pop)

static_assert(sizeof(TunnelConfig) == 545, "TunnelConfig is 545 bytes");
static_assert(alignof(TunnelConfig) == 1, "TunnelConfig has no alignment");
static_assert(offsetof(TunnelConfig, anonymous) == 0, "anonymous at 0");
static_assert(offsetof(TunnelConfig, isp) == 1, "isp at 1");
static_assert(offsetof(TunnelConfig, username) == 257, "username at 257");
static_assert(offsetof(TunnelConfig, password) == 513, "password at 513");

// One IPv6 address of an interface.
struct IPv6AddrInfo {
    char addr[46];       // the address as text
    uint16_t prefixLen;  // prefix length in bits
    uint32_t scope;      // 0: global
    uint32_t ifindex;    // kernel interface index
    uint32_t reserved;
};

static_assert(sizeof(IPv6AddrInfo) == 60, "IPv6AddrInfo is 60 bytes");
static_assert(offsetof(IPv6AddrInfo, addr) == 0, "addr comes first");

// Flag of VEXALnxV6IPGet: the interface's first global-scope address.
constexpr int VEXA_V6IP_GLOBAL = 1;

extern "C" {
// 1: tunnel on, 0: off, the record filled from the store in both cases; -1: read failed.
int VEXATunnelConfigGet(TunnelConfig* config);
// 0: written; -1: not written.
int VEXATunnelConfigSet(const TunnelConfig* config);
// 1: info->addr holds an address; 0: the interface has none; -1: the query failed.
int VEXALnxV6IPGet(const char* ifname, IPv6AddrInfo* info, int flags);
}
