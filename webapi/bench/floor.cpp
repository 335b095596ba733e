/*
 * Both handlers start with Read, which gathers the gateway list, the stored record and the "tun"
 * address into a Current on the stack; if it fails, they answer error 4300 and stop. FloorGet
 * turns that state into JSON. FloorSet builds a second record from parameters and stored values,
 * and touches the platform's settings and service only when something differs.
 */
#include "floor.h"

#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexanetwork/netclient.h>

#include <cstdio>
#include <cstring>
#include <string>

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
        // The inner block destroys the client before the record and address queries, as
        // GetGatewayInfo's return does in the module.
        vexanetwork::dbus::NetClient client;
        Json::Value query;
        Json::Value result;
        query["type"] = "GTYPE_V6";
        if (client.GetGatewayListData(query, result) < 0) {
            return false;
        }
        // On a const Value, operator[] only looks up; the non-const form would insert a null
        // member for a missing key.
        const Json::Value& list = result;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            if (list[i]["class"].asString() == "ipv6tunnel") {
                // A missing priority reads as null, which asInt turns into 0, so it counts as the
                // default gateway. The first element of the class decides.
                now.isDefault = list[i]["priority"].asInt() == 0;
                break;
            }
        }
    }
    memset(&now.config, 0, sizeof(now.config));
    const int stored = VEXATunnelConfigGet(&now.config);
    // Both 0 (off) and 1 (on) are successful reads; other results are failures.
    if (stored != 0 && stored != 1) {
        return false;
    }
    now.enabled = stored == 1;
    memset(&now.address, 0, sizeof(now.address));
    // -1 means the query failed, 0 that there is no address; FloorGet reports other values as
    // connected.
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
    // The record stores the opposite flag: anonymous 0 is answered as tunnel_auth true.
    answer["tunnel_auth"] = now.config.anonymous == 0;
    answer["tunnel_username"] = now.config.username;
    answer["tunnel_password"] = now.config.password[0] != '\0' ? "********" : "";
    answer["tunnel_isp"] = now.config.isp;
    answer["tunnel_connected"] = now.connected != 0;
    answer["tunnel_ip"] = now.connected != 0 ? now.address.addr : "";
    response->SetSuccess(answer);
}

// Presence decides whether a parameter replaces the stored value, and the framework hands out a
// parameter only after HasParam was true for it, so each name is asked for first, as "set" must.
void FloorSet(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    Current now;
    if (!Read(now)) {
        response->SetError(4300, Json::Value());
        return;
    }
    const std::string enableName = "tunnel_enable";
    const bool enable = request->HasParam(enableName)
                            ? request->GetParam(enableName, Json::Value()).asBool()
                            : now.enabled;
    const std::string defaultName = "is_default_gateway";
    // Absence means false here, not the current value: leaving the parameter out while the tunnel
    // is the default gateway counts as a change.
    const bool isDefault =
        request->HasParam(defaultName) && request->GetParam(defaultName, Json::Value()).asBool();
    TunnelConfig wanted;
    // snprintf fills a field only up to its NUL, so the bytes behind it must be zeroed for the
    // memcmp below.
    memset(&wanted, 0, sizeof(wanted));
    const std::string authName = "tunnel_auth";
    wanted.anonymous = request->HasParam(authName)
                           ? (request->GetParam(authName, Json::Value()).asBool() ? 0 : 1)
                           : now.config.anonymous;
    const std::string usernameName = "tunnel_username";
    // Text too long for the field is cut to leave room for the NUL. Temporaries live until the
    // full expression ends, so the asCString pointer stays valid during the copy.
    snprintf(wanted.username, sizeof(wanted.username), "%s",
             request->HasParam(usernameName)
                 ? request->GetParam(usernameName, Json::Value()).asCString()
                 : now.config.username);
    const std::string passwordName = "tunnel_password";
    snprintf(wanted.password, sizeof(wanted.password), "%s",
             request->HasParam(passwordName)
                 ? request->GetParam(passwordName, Json::Value()).asCString()
                 : now.config.password);
    const std::string ispName = "tunnel_isp";
    snprintf(wanted.isp, sizeof(wanted.isp), "%s",
             request->HasParam(ispName) ? request->GetParam(ispName, Json::Value()).asCString()
                                        : now.config.isp);
    const bool changed = enable != now.enabled || isDefault != now.isDefault ||
                         memcmp(&wanted, &now.config, sizeof(wanted)) != 0;
    if (changed) {
        // The record and key file are written before the restart, so the service starts with the
        // new values in place.
        VEXATunnelConfigSet(&wanted);
        VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", isDefault ? "yes" : "no",
                             0);
        VLIBServiceStop("vexatunnel", 0);
        VLIBServiceStart("vexatunnel", 0);
    }
    response->SetSuccess(Json::Value());
}
