#include "floor.h"

#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexanetwork/netclient.h>

#include <cstdio>
#include <cstring>

namespace {

struct Current {
    bool enabled = false;
    bool isDefault = false;
    TunnelConfig config;
    IPv6AddrInfo address;
    int connected = 0;
};

bool Read(Current& now) {
    {
        vexanetwork::dbus::NetClient client;
        Json::Value query;
        Json::Value result;
        query["type"] = "GTYPE_V6";
        if (client.GetGatewayListData(query, result) < 0) {
            return false;
        }
        const Json::Value& list = result;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            if (list[i]["class"].asString() == "ipv6tunnel") {
                now.isDefault = list[i]["priority"].asInt() == 0;
                break;
            }
        }
    }
    memset(&now.config, 0, sizeof(now.config));
    const int stored = VEXATunnelConfigGet(&now.config);
    if (stored != 0 && stored != 1) {
        return false;
    }
    now.enabled = stored == 1;
    memset(&now.address, 0, sizeof(now.address));
    now.connected = VEXALnxV6IPGet("tun", &now.address, 1);
    return now.connected != -1;
}

}  // namespace

void FloorGet(VEXA::APIRequest*, VEXA::APIResponse* response) {
    Current now;
    if (!Read(now)) {
        response->SetError(4300, Json::Value());
        return;
    }
    Json::Value answer;
    answer["tunnel_enable"] = now.enabled;
    answer["is_default_gateway"] = now.isDefault;
    answer["tunnel_auth"] = now.config.anonymous == 0;
    answer["tunnel_username"] = now.config.username;
    answer["tunnel_password"] = now.config.password[0] != '\0' ? "********" : "";
    answer["tunnel_isp"] = now.config.isp;
    answer["tunnel_connected"] = now.connected != 0;
    answer["tunnel_ip"] = now.connected != 0 ? now.address.addr : "";
    response->SetSuccess(answer);
}

void FloorSet(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    Current now;
    if (!Read(now)) {
        response->SetError(4300, Json::Value());
        return;
    }
    const bool enable = request->GetParam("tunnel_enable", Json::Value()).asBool();
    const bool isDefault = request->GetParam("is_default_gateway", Json::Value()).asBool();
    TunnelConfig wanted;
    memset(&wanted, 0, sizeof(wanted));
    wanted.anonymous = request->GetParam("tunnel_auth", Json::Value()).asBool() ? 0 : 1;
    snprintf(wanted.username, sizeof(wanted.username), "%s",
             request->GetParam("tunnel_username", Json::Value()).asCString());
    snprintf(wanted.password, sizeof(wanted.password), "%s",
             request->GetParam("tunnel_password", Json::Value()).asCString());
    snprintf(wanted.isp, sizeof(wanted.isp), "%s",
             request->GetParam("tunnel_isp", Json::Value()).asCString());
    const bool changed = enable != now.enabled || isDefault != now.isDefault ||
                         memcmp(&wanted, &now.config, sizeof(wanted)) != 0;
    if (changed) {
        VEXATunnelConfigSet(&wanted);
        VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", isDefault ? "yes" : "no",
                             0);
        VLIBServiceStop("vexatunnel", 0);
        VLIBServiceStart("vexatunnel", 0);
    }
    response->SetSuccess(Json::Value());
}
