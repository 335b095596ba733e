// The network daemon client: the query, the simulated IPv6 gateway list and an operator's list.
#include <json/writer.h>
#include <vexa/service.h>
#include <vexanetwork/netclient.h>

#include "temp_root.h"

namespace {

// Empty indentation puts everything on one line without spaces, and members come out sorted by
// name, so a list can be compared with fixed text.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

class NetClientTest : public TempRootTest {
protected:
    // The list as text, or "failed".
    std::string List(const char* type = "GTYPE_V6") {
        // A new client for each call: what changes between two lists must come from the service
        // state and the files.
        vexanetwork::dbus::NetClient client;
        Json::Value query(Json::objectValue);
        query["type"] = type;
        Json::Value result;
        return client.GetGatewayListData(query, result) < 0 ? "failed" : Compact(result);
    }
};

TEST_F(NetClientTest, RefusesAnyQueryButTheIPv6GatewayList) {
    EXPECT_EQ(List("GTYPE_V4"), "failed");
    vexanetwork::dbus::NetClient client;
    // A bare string with the right text: looking up "type" in it would throw, so the client has to
    // check for an object first.
    Json::Value notAnObject("GTYPE_V6");
    Json::Value result;
    EXPECT_LT(client.GetGatewayListData(notAnObject, result), 0);
}

TEST_F(NetClientTest, ListsTheTunnelWhileItsServiceRunsAsTheKeyFileChooses) {
    EXPECT_EQ(List(), "[]");
    ASSERT_EQ(VLIBServiceStart("vexatunnel", 0), 0);
    // Without a key file the tunnel gets priority 1, the same as with "no"; "yes" gives 0.
    EXPECT_EQ(List(), R"([{"class":"ipv6tunnel","ifname":"tun","priority":1}])");
    ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0), 0);
    EXPECT_EQ(List(), R"([{"class":"ipv6tunnel","ifname":"tun","priority":0}])");
    ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "no", 0), 0);
    EXPECT_EQ(List(), R"([{"class":"ipv6tunnel","ifname":"tun","priority":1}])");
    ASSERT_EQ(VLIBServiceStop("vexatunnel", 0), 0);
    // The key file still says "no" here, so the stopped service alone empties the list.
    EXPECT_EQ(List(), "[]");
}

TEST_F(NetClientTest, AnOperatorsListStandsInForTheDaemonsOwn) {
    WriteFile("/etc/vexa/gateways-v6.json",
              R"([{"class":"ethernet","ifname":"eth0","priority":0}])");
    // The tunnel service isn't running, yet the entry is listed: the file's content is passed on
    // as it is.
    EXPECT_EQ(List(), R"([{"class":"ethernet","ifname":"eth0","priority":0}])");
    // The reader refuses some of these by an exception (nested beyond its depth limit).
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // An object in place of a list, a list cut short, an empty file, then deep nesting with and
    // without its closing brackets.
    for (const std::string& bad : {std::string(R"({"class":"ethernet"})"), std::string("[1,"),
                                   std::string(""), nested, std::string(2000, '[')}) {
        // The nested text has 200000 characters, so the trace shows only its start.
        SCOPED_TRACE(bad.substr(0, 40));
        WriteFile("/etc/vexa/gateways-v6.json", bad);
        EXPECT_EQ(List(), "failed");
    }
}

}  // namespace
