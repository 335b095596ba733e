// The API table and its entry functions: each call runs one IPv6Tunnel on the stack.
#include "apitable.h"

#include "ipv6tunnel.h"

namespace {
constexpr char kApiName[] = "VEXA.Core.Network.IPv6Tunnel";
constexpr int32_t kApiVersion = 1;
}  // namespace

const APITableEntry gTable[3] = {
    {kApiName, kApiVersion, "get", Get},
    {kApiName, kApiVersion, "set", Set},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable() {
    return gTable;
}

void Get(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    IPv6Tunnel tunnel(request, response);
    tunnel.Get();
}

void Set(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    IPv6Tunnel tunnel(request, response);
    tunnel.Set();
}
