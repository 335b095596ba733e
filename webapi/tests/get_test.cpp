// "get": the stored settings and the live state, the gateway scan, and each failing read.
#include <json/reader.h>

#include "module_test.h"

namespace {

using testdouble::Record;

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // EXPECT is used because ASSERT cannot return from a function with a result. A text that does
    // not parse is therefore reported as a failure, but the caller still goes on with the value.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// A gateway list of one element of the given class and priority.
Json::Value Tunnel(const std::string& elementClass, const Json::Value& priority) {
    // Building the element directly fixes the integer type of the priority, which JSON text leaves
    // to the parser, and lets a class carry NUL bytes.
    Json::Value element(Json::objectValue);
    element["class"] = elementClass;
    element["priority"] = priority;
    Json::Value list(Json::arrayValue);
    list.append(element);
    return list;
}

class GetTest : public ModuleTest {};

TEST_F(GetTest, AnswersTheStoredSettingsAndTheLiveStateOfTheInterface) {
    // 255 bytes is the longest text that still leaves room for the NUL in a 256-byte field.
    const std::string isp255(255, 'i');
    const std::string user255(255, 'u');
    struct Case {
        const char* name;
        // The result of the store read, which also carries the on/off state: 0 is off and 1 is on.
        int stored;
        TunnelConfig record;
        // The result of the address query: 0 means not connected, and the rows with 1, 3 and -2
        // all count as connected. -1 is a failed read and is covered by the test of failing reads.
        int ip;
        std::string addr;
        std::string answer;
    };
    // The first argument of Record is the anonymous byte, the inverse of tunnel_auth: 0 is
    // answered as true, 1 and 7 as false. In the row with the overlong address, 46 letters fill
    // the field and the "bcdefgh" behind them must not appear.
    const Case cases[] = {
        {"on, connected", 1, Record(0, "he.net", "alice", "s3cret"), 1, "2001:db8::2",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,
             "tunnel_username":"alice","tunnel_password":"********","tunnel_isp":"he.net",
             "tunnel_connected":true,"tunnel_ip":"2001:db8::2"})"},
        {"off still answers the account", 0, Record(1, "isp", "bob", ""), 0, "",
         R"({"tunnel_enable":false,"is_default_gateway":false,"tunnel_auth":false,
             "tunnel_username":"bob","tunnel_password":"","tunnel_isp":"isp",
             "tunnel_connected":false,"tunnel_ip":""})"},
        {"any nonzero anonymous byte means no authentication", 1, Record(7, "", "", ""), 0, "",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":false,
             "tunnel_username":"","tunnel_password":"","tunnel_isp":"",
             "tunnel_connected":false,"tunnel_ip":""})"},
        {"no address: the record's text is not answered", 1, Record(0, "", "", ""), 0,
         "2001:db8::9",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,
             "tunnel_username":"","tunnel_password":"","tunnel_isp":"",
             "tunnel_connected":false,"tunnel_ip":""})"},
        {"connected without an address written", 1, Record(0, "", "", ""), 3, "",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,
             "tunnel_username":"","tunnel_password":"","tunnel_isp":"",
             "tunnel_connected":true,"tunnel_ip":""})"},
        {"a negative result other than -1 is connected", 1, Record(0, "", "", ""), -2,
         "2001:db8::5",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,
             "tunnel_username":"","tunnel_password":"","tunnel_isp":"",
             "tunnel_connected":true,"tunnel_ip":"2001:db8::5"})"},
        // The platform's record may hold no NUL within addr: the answer stops at its end.
        {"an address without its end is bounded by its field", 1, Record(0, "", "", ""), 1,
         std::string(46, 'a') + "bcdefgh",
         R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,
             "tunnel_username":"","tunnel_password":"","tunnel_isp":"",
             "tunnel_connected":true,"tunnel_ip":")" +
             std::string(46, 'a') + R"("})"},
        {"texts of the greatest length are answered whole", 1,
         Record(0, isp255, user255, std::string(31, 'p')), 0, "",
         (R"({"tunnel_enable":true,"is_default_gateway":false,"tunnel_auth":true,"tunnel_username":")" +
          user255 + R"(","tunnel_password":"********","tunnel_isp":")" + isp255 +
          R"(","tunnel_connected":false,"tunnel_ip":""})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up anew for each row, since the complete list of calls is compared
        // and must not contain those of the row before.
        SetUp();
        Script().configGetResult = c.stored;
        Script().stored = c.record;
        Script().ipResult = c.ip;
        Script().ipAddr = c.addr;
        Get();
        // The expected text is parsed and written again in the compact form of the recorded call,
        // so line breaks, spaces and the order of members in the literals do not matter. Comparing
        // the whole list also fixes the order of the reads and allows just one answer.
        EXPECT_EQ(Recorded(),
                  Join({kReadState, {"SetSuccess(" + testdouble::Compact(Parse(c.answer)) + ")"}}));
    }
}

// Any stored password, a single byte or the placeholder itself included, is shown only as the
// placeholder; none is shown as "".
TEST_F(GetTest, NeverShowsTheStoredPassword) {
    struct Case {
        std::string stored;
        const char* shown;
    };
    // The 31-byte password is the longest that fits its 32-byte field with the NUL. The single
    // asterisk and the eight asterisks show that a stored text resembling the placeholder gets no
    // special treatment.
    const Case cases[] = {
        {"", ""},
        {"x", "********"},
        {"*", "********"},
        {"hunter2", "********"},
        {std::string(31, 'x'), "********"},
        {"********", "********"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        SetUp();
        Script().stored = Record(0, "isp", "alice", c.stored);
        Get();
        const std::string answer =
            R"({"tunnel_enable":false,"is_default_gateway":false,"tunnel_auth":true,
                "tunnel_username":"alice","tunnel_password":")" +
            std::string(c.shown) +
            R"(","tunnel_isp":"isp","tunnel_connected":false,"tunnel_ip":""})";
        // The whole list is compared, log lines included, so a password that turned up in any
        // recorded call would fail the row.
        EXPECT_EQ(Recorded(),
                  Join({kReadState, {"SetSuccess(" + testdouble::Compact(Parse(answer)) + ")"}}));
    }
}

TEST_F(GetTest, TheFirstTunnelElementWithPriorityZeroMakesItTheDefaultGateway) {
    struct Case {
        // The list as the gateway query returns it. Null counts as an empty list here, while other
        // values that are not arrays make the read fail.
        Json::Value list;
        bool isDefault;
    };
    // The first element whose class is exactly "ipv6tunnel" decides, and later ones are not looked
    // at: priorities 1 then 0 give false, 0 then 1 give true. An ethernet element in front is
    // passed over. A priority that is missing or null counts as 0, and 0.0 does too because it has
    // no fraction. 4294967296 is 2 to the 32nd, whose low 32 bits are all zero, so a scan that
    // narrowed it to an int would wrongly see 0.
    const Case cases[] = {
        {Parse("null"), false},
        {Parse("[]"), false},
        {Parse(R"([{"class":"ethernet","ifname":"eth0","priority":0}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","ifname":"tun","priority":0}])"), true},
        {Parse(R"([{"class":"ipv6tunnel","priority":1}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":42}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":-1}])"), false},
        {Parse(R"([{"class":"ipv6tunnel"}])"), true},
        {Parse(R"([{"class":"ipv6tunnel","priority":null}])"), true},
        {Parse(R"([{"class":"ipv6tunnel","priority":0.0}])"), true},
        {Parse(R"([{"priority":0}])"), false},
        {Parse(R"([{"class":"IPv6Tunnel","priority":0}])"), false},
        {Parse(R"([{"class":"ipv6tunnel ","priority":0}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":1},{"class":"ipv6tunnel","priority":0}])"),
         false},
        {Parse(R"([{"class":"ipv6tunnel","priority":0},{"class":"ipv6tunnel","priority":1}])"),
         true},
        {Parse(R"([{"class":"ethernet","priority":0},{"class":"ipv6tunnel","priority":0}])"), true},
        // Elements that aren't objects, classes that aren't texts and priorities that aren't
        // integers (flags and fractions too) never make the tunnel the default gateway, and fail
        // nothing.
        {Parse(R"([7,"ipv6tunnel",null,{"class":"ipv6tunnel","priority":0}])"), true},
        {Parse(R"([{"class":["ipv6tunnel"],"priority":0}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":"0"}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":{}}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":false}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":true}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":0.5}])"), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":-0.9}])"), false},
        // An unsigned 0 is the integer 0; values beyond 32 bits are no 0, and nothing throws.
        {Tunnel("ipv6tunnel", Json::UInt(0)), true},
        {Tunnel("ipv6tunnel", Json::UInt(1)), false},
        {Tunnel("ipv6tunnel", Json::Int64(4294967296)), false},
        {Tunnel("ipv6tunnel", Json::UInt64(4294967296)), false},
        {Tunnel("ipv6tunnel", Json::Int64(-4294967296)), false},
        {Parse(R"([{"class":"ipv6tunnel","priority":4294967296}])"), false},
        // The whole class counts, bytes behind a NUL in it too.
        {Tunnel(std::string("ipv6tunnel\0x", 12), 0), false},
        {Tunnel(std::string("ipv6tunnel\0", 11), 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testdouble::Compact(c.list));
        SetUp();
        Script().gatewayList = c.list;
        Get();
        // The reads and one answer. ASSERT ends the test here, because back() below must not be
        // called on an empty list.
        ASSERT_EQ(Recorded().size(), kReadState.size() + 1);
        // Only this member is searched for; the complete answers are covered by the first test.
        const std::string expected =
            std::string("\"is_default_gateway\":") + (c.isDefault ? "true" : "false");
        EXPECT_NE(Recorded().back().find(expected), std::string::npos) << Recorded().back();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. It makes sure the text was found in an answer and not in some other call.
        EXPECT_EQ(Recorded().back().rfind("SetSuccess(", 0), 0u);
    }
}

// Each failing read: the log lines and the error, in order, and no read after the failing one.
TEST_F(GetTest, AFailingReadAnswers4300AndReadsNothingMore) {
    // The gateway query is the first read, so its calls open every list below, directly or as part
    // of kReadState.
    const Calls gateway = {"NetClient()", "GetGatewayListData({\"type\":\"GTYPE_V6\"}, null)"};
    // A failing read is reported twice. The fuzz target recognises a failed read by this same
    // pair.
    const Calls twice4300 = {"SetError(4300, null)", "SetError(4300, null)"};
    struct Case {
        const char* name;
        // A lambda without captures converts to this pointer. Each row changes only the result or
        // value under test and leaves the rest of the script as SetUp made it.
        void (*script)(testdouble::Script&);
        Calls calls;
    };
    // The place of ~NetClient() matters: the client is gone before the store is read, and on a
    // gateway failure it goes between the two log lines. In the rows without an end, 256 or 32
    // characters fill the field and leave no NUL; the store call itself succeeds, yet the record
    // is refused like a failed read.
    const Case cases[] = {
        {"gateway query fails", [](testdouble::Script& s) { s.gatewayResult = -1; },
         Join({gateway,
               {Logged(kLogGatewayList), "~NetClient()", Logged(kLogGatewayInfo)},
               twice4300})},
        {"gateway query fails with another negative result",
         [](testdouble::Script& s) { s.gatewayResult = -7; },
         Join({gateway,
               {Logged(kLogGatewayList), "~NetClient()", Logged(kLogGatewayInfo)},
               twice4300})},
        {"gateway list is not an array",
         [](testdouble::Script& s) {
             s.gatewayList = Json::Value(Json::objectValue);
             s.gatewayList["class"] = "ipv6tunnel";
         },
         Join({gateway,
               {Logged("%s:%d Failed to read the gateway list: not an array"), "~NetClient()",
                Logged(kLogGatewayInfo)},
               twice4300})},
        {"gateway list is a text", [](testdouble::Script& s) { s.gatewayList = "ipv6tunnel"; },
         Join({gateway,
               {Logged("%s:%d Failed to read the gateway list: not an array"), "~NetClient()",
                Logged(kLogGatewayInfo)},
               twice4300})},
        {"gateway list is a number", [](testdouble::Script& s) { s.gatewayList = 0; },
         Join({gateway,
               {Logged("%s:%d Failed to read the gateway list: not an array"), "~NetClient()",
                Logged(kLogGatewayInfo)},
               twice4300})},
        {"store read answers 2", [](testdouble::Script& s) { s.configGetResult = 2; },
         Join({gateway,
               {"~NetClient()", "VEXATunnelConfigGet(zeroed)", Logged(kLogTunnelInfo)},
               twice4300})},
        {"store read answers -1", [](testdouble::Script& s) { s.configGetResult = -1; },
         Join({gateway,
               {"~NetClient()", "VEXATunnelConfigGet(zeroed)", Logged(kLogTunnelInfo)},
               twice4300})},
        {"stored text without its end",
         [](testdouble::Script& s) { s.stored = Record(0, std::string(256, 'x'), "", ""); },
         Join({gateway,
               {"~NetClient()", "VEXATunnelConfigGet(zeroed)", Logged(kLogTunnelInfo)},
               twice4300})},
        {"stored user name alone without its end",
         [](testdouble::Script& s) { s.stored = Record(0, "isp", std::string(256, 'u'), "pw"); },
         Join({gateway,
               {"~NetClient()", "VEXATunnelConfigGet(zeroed)", Logged(kLogTunnelInfo)},
               twice4300})},
        {"stored password without its end",
         [](testdouble::Script& s) { s.stored = Record(0, "", "", std::string(32, 'p')); },
         Join({gateway,
               {"~NetClient()", "VEXATunnelConfigGet(zeroed)", Logged(kLogTunnelInfo)},
               twice4300})},
        // The one place where the error comes before the log line.
        {"address query fails", [](testdouble::Script& s) { s.ipResult = -1; },
         Join({kReadState, {"SetError(4300, null)", Logged(kLogAddress), "SetError(4300, null)"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The script is changed after SetUp and before Get, because SetUp would undo it and Get is
        // what reads it.
        c.script(Script());
        Get();
        // Equality of the whole list is what shows that no read follows the failing one.
        EXPECT_EQ(Recorded(), c.calls);
        ExpectLogLinesPointAtTheirStatements();
    }
}

}  // namespace
