// Network daemon client. The IPv6 gateway list is an operator's file under the root when there
// is one; otherwise it is what the daemon reports: the tunnel's element while the tunnel service
// runs, the default gateway when the key file says so.
#include <json/reader.h>
#include <vexanetwork/netclient.h>

#include <exception>
#include <memory>

#include "files.h"
#include "keyfile.h"
#include "root.h"
#include "service_state.h"

namespace vexanetwork {
namespace dbus {

namespace {

constexpr char kGatewayType[] = "GTYPE_V6";
constexpr char kTunnelService[] = "vexatunnel";
constexpr char kTunnelKeyFile[] = "/tmp/ipv6tunnel_info";
constexpr char kDefaultGatewayKey[] = "is_default_gateway";
constexpr size_t kMaxListSize = 1 << 20;

// 1: list read from the operator's file; 0: there is none; -1: it can't be used.
int ReadOperatorList(Json::Value& list) {
    using namespace vexa_platform;
    const std::string placed = Placed(kGatewayListPath);
    std::string content;
    const FileRead read = ReadFile(kGatewayListPath, content, kMaxListSize);
    if (read == FileRead::Missing) {
        return 0;
    }
    if (read != FileRead::Ok) {
        return -1;
    }
    // The reader may also throw (a list nested deeper than its limit, memory): any list it
    // can't give is unusable, never an exception passed on.
    std::string errors;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(content.data(), content.data() + content.size(), &list, &errors)) {
            Report("gateway list %s is not JSON: %s", placed.c_str(), errors.c_str());
            return -1;
        }
    } catch (const std::exception& error) {
        Report("gateway list %s can't be read: %s", placed.c_str(), error.what());
        return -1;
    }
    if (!list.isArray()) {
        Report("gateway list %s is not a JSON array", placed.c_str());
        return -1;
    }
    return 1;
}

}  // namespace

NetClient::NetClient() = default;

NetClient::~NetClient() = default;

int NetClient::GetGatewayListData(Json::Value& query, Json::Value& result) {
    const Json::Value& request = query;
    if (!request.isObject() || !request["type"].isString() ||
        request["type"].asString() != kGatewayType) {
        vexa_platform::Report("unknown gateway list query");
        return -1;
    }
    Json::Value list;
    const int fromFile = ReadOperatorList(list);
    if (fromFile < 0) {
        return -1;
    }
    if (fromFile == 0) {
        list = Json::Value(Json::arrayValue);
        if (vexa_platform::IsServiceStarted(kTunnelService)) {
            std::string isDefault;
            vexa_platform::ReadKeyValue(kTunnelKeyFile, kDefaultGatewayKey, isDefault);
            Json::Value tunnel(Json::objectValue);
            tunnel["class"] = "ipv6tunnel";
            tunnel["ifname"] = "tun";
            tunnel["priority"] = isDefault == "yes" ? 0 : 1;
            list.append(tunnel);
        }
    }
    result = list;
    return 0;
}

}  // namespace dbus
}  // namespace vexanetwork
