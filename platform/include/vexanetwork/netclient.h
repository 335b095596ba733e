// Client of the network daemon.
#pragma once

#include <json/value.h>

namespace vexanetwork {
namespace dbus {

class NetClient {
public:
    NetClient();
    ~NetClient();
    NetClient(const NetClient&) = delete;
    NetClient& operator=(const NetClient&) = delete;

    // query {"type": "GTYPE_V6"}: result becomes the IPv6 gateway list, an array of objects with
    // "class", "ifname" and "priority". 0 or more: done; negative: failed.
    int GetGatewayListData(Json::Value& query, Json::Value& result);
};

}  // namespace dbus
}  // namespace vexanetwork
