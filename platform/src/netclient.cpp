// Network daemon client. The IPv6 gateway list is an operator's file under the root when there
// is one; otherwise it is what the daemon reports: the tunnel's element while the tunnel service
// runs, the default gateway when the key file says so. An operator's list is kept parsed and
// read again only when the file changed.
#include <json/reader.h>
#include <vexanetwork/netclient.h>

#include <exception>
#include <memory>

#include "change_watch.h"
#include "file_cache.h"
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

// The reader may also throw (a list nested deeper than its limit, memory): any list it can't
// give is unusable, never an exception passed on.
bool ParseList(const std::string& content, const std::string& shown, Json::Value& list) {
    std::string errors;
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(content.data(), content.data() + content.size(), &list, &errors)) {
            vexa_platform::Report("gateway list %s is not JSON: %s", shown.c_str(), errors.c_str());
            return false;
        }
    } catch (const std::exception& error) {
        vexa_platform::Report("gateway list %s can't be read: %s", shown.c_str(), error.what());
        return false;
    }
    if (!list.isArray()) {
        vexa_platform::Report("gateway list %s is not a JSON array", shown.c_str());
        return false;
    }
    return true;
}

vexa_platform::FileCache<Json::Value>& OperatorLists() {
    static vexa_platform::FileCache<Json::Value> lists(kMaxListSize, ParseList);
    return lists;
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
    const vexa_platform::ChangeScope oneLook;  // the files as they are at the first check
    std::shared_ptr<const Json::Value> operatorList;
    switch (OperatorLists().Get(vexa_platform::kGatewayListPath, operatorList)) {
        case vexa_platform::FileRead::Ok:
            // The caller's value owns what it holds, so the kept list is copied into it.
            result = *operatorList;
            return 0;
        case vexa_platform::FileRead::Missing:
            break;
        default:
            return -1;
    }
    Json::Value list(Json::arrayValue);
    if (vexa_platform::IsServiceStarted(kTunnelService)) {
        std::string isDefault;
        vexa_platform::ReadKeyValue(kTunnelKeyFile, kDefaultGatewayKey, isDefault);
        Json::Value& tunnel = list.append(Json::Value(Json::objectValue));
        tunnel["class"] = "ipv6tunnel";
        tunnel["ifname"] = "tun";
        tunnel["priority"] = isDefault == "yes" ? 0 : 1;
    }
    result.swap(list);
    return 0;
}

}  // namespace dbus
}  // namespace vexanetwork
