// A platform that does nothing but hand back fixed results: the tunnel on with an account,
// the default IPv6 gateway, an address on "tun". Defined in the benchmark program, it stands in
// front of the stand-in's libraries.
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexanetwork/netclient.h>

#include <cstring>

#include "noop_platform.h"

namespace noop {

const TunnelConfig& Stored() {
    static const TunnelConfig config = [] {
        TunnelConfig c;
        memset(&c, 0, sizeof(c));
        strcpy(c.isp, "provider");
        strcpy(c.username, "alice");
        strcpy(c.password, "s3cret");
        return c;
    }();
    return config;
}

const Json::Value& GatewayList() {
    static const Json::Value list = [] {
        Json::Value tunnel(Json::objectValue);
        tunnel["class"] = "ipv6tunnel";
        tunnel["ifname"] = "tun";
        tunnel["priority"] = 0;
        Json::Value l(Json::arrayValue);
        l.append(tunnel);
        return l;
    }();
    return list;
}

}  // namespace noop

vexanetwork::dbus::NetClient::NetClient() = default;
vexanetwork::dbus::NetClient::~NetClient() = default;

int vexanetwork::dbus::NetClient::GetGatewayListData(Json::Value&, Json::Value& result) {
    result = noop::GatewayList();
    return 0;
}

extern "C" int VEXATunnelConfigGet(TunnelConfig* config) {
    *config = noop::Stored();
    return 1;
}

extern "C" int VEXATunnelConfigSet(const TunnelConfig*) {
    return 0;
}

extern "C" int VEXALnxV6IPGet(const char*, IPv6AddrInfo* info, int) {
    strcpy(info->addr, "2001:db8::2");
    return 1;
}

extern "C" int VLIBServiceStart(const char*, int) {
    return 0;
}
extern "C" int VLIBServiceStop(const char*, int) {
    return 0;
}
extern "C" int VLIBCFileSetKeyValue(const char*, const char*, const char*, int) {
    return 0;
}
