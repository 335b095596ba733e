// "set": taking in the request over the stored state, detecting change, and applying it with
// rollback when the service does not start.
#include <cstring>

#include "module_test.h"

namespace {

using testdouble::Record;

class SetTest : public ModuleTest {
protected:
    // A stored tunnel: on or off, default gateway or not, an account.
    void Stored(bool enabled, bool defaultGateway, const TunnelConfig& record) {
        Script().configGetResult = enabled ? 1 : 0;
        Script().stored = record;
        if (defaultGateway) {
            Json::Value tunnel(Json::objectValue);
            tunnel["class"] = "ipv6tunnel";
            tunnel["priority"] = 0;
            Script().gatewayList.append(tunnel);
        }
    }
};

Json::Value Params(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value params(Json::objectValue);
    for (const auto& member : members) {
        params[member.first] = member.second;
    }
    return params;
}

const TunnelConfig kAccount = Record(0, "provider", "alice", "s3cret");

// What applying a tunnel that is on writes, when every step succeeds.
Calls Applied(const TunnelConfig& record, const char* isDefault) {
    return {"VEXATunnelConfigSet(" + testdouble::Describe(record) + ")",
            std::string("VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, ") +
                isDefault + ", 0)",
            "VLIBServiceStop(vexatunnel, 0)", "VLIBServiceStart(vexatunnel, 0)",
            "SetSuccess(null)"};
}

// The requested state is the request over the stored one; an unchanged one is answered at once
// with no platform call, a changed one is written whole, with zeros behind each text.
TEST_F(SetTest, MergesTheRequestOverTheStoredStateAndAppliesOnlyAChange) {
    const std::string isp255(255, 'i');
    struct Case {
        const char* name;
        bool defaultGateway;
        TunnelConfig stored;
        Json::Value params;
        bool changed;
        TunnelConfig written;  // when changed
        const char* isDefault;
    };
    const Case cases[] = {
        {"no parameters, not the default gateway", false, kAccount, Params({}), false, {}, ""},
        {"no parameters, the default gateway: the flag turns off", true, kAccount, Params({}), true,
         kAccount, "no"},
        {"all six as stored",
         true,
         kAccount,
         Params({{"tunnel_enable", true},
                 {"is_default_gateway", true},
                 {"tunnel_auth", true},
                 {"tunnel_username", "alice"},
                 {"tunnel_password", "s3cret"},
                 {"tunnel_isp", "provider"}}),
         false,
         {},
         ""},
        {"no authentication as stored",
         false,
         Record(1, "p", "u", "w"),
         Params({{"tunnel_auth", false}}),
         false,
         {},
         ""},
        {"authentication turned on", false, Record(1, "p", "u", "w"),
         Params({{"tunnel_auth", true}}), true, Record(0, "p", "u", "w"), "no"},
        {"authentication turned off", false, kAccount, Params({{"tunnel_auth", false}}), true,
         Record(1, "provider", "alice", "s3cret"), "no"},
        {"the default gateway chosen", false, kAccount, Params({{"is_default_gateway", true}}),
         true, kAccount, "yes"},
        {"an empty user name empties it", false, kAccount, Params({{"tunnel_username", ""}}), true,
         Record(0, "provider", "", "s3cret"), "no"},
        {"a long user name over a long stored one leaves zeros behind the shorter", false,
         Record(0, "provider", std::string(200, 'a'), "s3cret"),
         Params({{"tunnel_username", "bob"}}), true, Record(0, "provider", "bob", "s3cret"), "no"},
        {"letter case counts", false, kAccount, Params({{"tunnel_isp", "Provider"}}), true,
         Record(0, "Provider", "alice", "s3cret"), "no"},
        {"a 255-byte provider is kept whole", false, kAccount, Params({{"tunnel_isp", isp255}}),
         true, Record(0, isp255, "alice", "s3cret"), "no"},
        {"a 256-byte provider loses its last byte", false, kAccount,
         Params({{"tunnel_isp", isp255 + "j"}}), true, Record(0, isp255, "alice", "s3cret"), "no"},
        {"a password cut to 31 bytes that equals the stored one is no change",
         false,
         Record(0, "p", "u", std::string(31, 'w')),
         Params({{"tunnel_password", std::string(40, 'w')}}),
         false,
         {},
         ""},
        {"a new password", false, kAccount, Params({{"tunnel_password", "n3w"}}), true,
         Record(0, "provider", "alice", "n3w"), "no"},
        {"the placeholder keeps the stored password",
         false,
         kAccount,
         Params({{"tunnel_password", "********"}}),
         false,
         {},
         ""},
        {"the placeholder keeps it while other fields change", false, kAccount,
         Params({{"tunnel_password", "********"}, {"tunnel_username", "bob"}}), true,
         Record(0, "provider", "bob", "s3cret"), "no"},
        {"answer keys of get are not parameters",
         false,
         kAccount,
         Params({{"tunnel_connected", false}, {"tunnel_ip", "::1"}, {"other", 1}}),
         false,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Stored(true, c.defaultGateway, c.stored);
        Set(c.params);
        const Calls intake = Join({kReadState, IntakeCalls(c.params)});
        if (!c.changed) {
            EXPECT_EQ(Recorded(), Join({intake, {"SetSuccess(null)"}}));
            continue;
        }
        EXPECT_EQ(Recorded(), Join({intake, Applied(c.written, c.isDefault)}));
        ASSERT_EQ(Written().size(), 1u);
        EXPECT_EQ(memcmp(&Written()[0], &c.written, sizeof(TunnelConfig)), 0)
            << testdouble::Describe(Written()[0]);
    }
}

// Each row of what applying leaves behind: the calls made, the log line and the answer.
TEST_F(SetTest, AppliesTheRequestedStateOrPutsThePreviousConfigurationBack) {
    const TunnelConfig changed = Record(0, "provider", "bob", "s3cret");
    const std::string writeNew = "VEXATunnelConfigSet(" + testdouble::Describe(changed) + ")";
    const std::string writeOld = "VEXATunnelConfigSet(" + testdouble::Describe(kAccount) + ")";
    const std::string key = "VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, no, 0)";
    const std::string stop = "VLIBServiceStop(vexatunnel, 0)";
    const std::string start = "VLIBServiceStart(vexatunnel, 0)";
    struct Case {
        const char* name;
        bool wasOn;
        bool turnOn;
        void (*script)(testdouble::Script&);
        Calls applying;
    };
    const Case cases[] = {
        {"off: only the service stops",
         true,
         false,
         [](testdouble::Script&) {},
         {stop, "SetSuccess(null)"}},
        {"off, kept off with a new account: stopped again, nothing stored",
         false,
         false,
         [](testdouble::Script&) {},
         {stop, "SetSuccess(null)"}},
        {"off, the stop fails",
         true,
         false,
         [](testdouble::Script& s) { s.stopResult = -1; },
         {stop, Logged(kLogStop), "SetError(4300, null)"}},
        {"on, every step succeeds",
         true,
         true,
         [](testdouble::Script&) {},
         {writeNew, key, stop, start, "SetSuccess(null)"}},
        {"on, the store write fails",
         true,
         true,
         [](testdouble::Script& s) { s.configSetResult = -1; },
         {writeNew, Logged(kLogWriteConfig), "SetError(4300, null)"}},
        {"on, a store result other than -1 counts as written",
         true,
         true,
         [](testdouble::Script& s) { s.configSetResult = -2; },
         {writeNew, key, stop, start, "SetSuccess(null)"}},
        {"on, the key write fails",
         true,
         true,
         [](testdouble::Script& s) { s.keyResult = -1; },
         {writeNew, key, Logged(kLogSetKey), "SetError(4300, null)"}},
        {"on, a failing stop before the start is not reported",
         true,
         true,
         [](testdouble::Script& s) { s.stopResult = -1; },
         {writeNew, key, stop, start, "SetSuccess(null)"}},
        {"turned on, the start fails: old record back, stopped once more",
         false,
         true,
         [](testdouble::Script& s) { s.startResult = -1; },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, stop, "SetError(4314, null)"}},
        {"was on, the start fails: old record back, nothing started",
         true,
         true,
         [](testdouble::Script& s) { s.startResult = -1; },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, "SetError(4314, null)"}},
        {"the write-back's and last stop's results don't count",
         false,
         true,
         [](testdouble::Script& s) {
             s.startResult = -3;
             s.configSetResult = -5;
             s.stopResult = -1;
         },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, stop, "SetError(4314, null)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Script().configGetResult = c.wasOn ? 1 : 0;
        Script().stored = kAccount;
        c.script(Script());
        const Json::Value params =
            Params({{"tunnel_enable", c.turnOn}, {"tunnel_username", "bob"}});
        Set(params);
        EXPECT_EQ(Recorded(), Join({kReadState, IntakeCalls(params), c.applying}));
        ExpectLogLinesPointAtTheirStatements();
        for (const testdouble::LogLine& log : testdouble::Platform().logs) {
            if (log.format == kLogSetKey) {
                EXPECT_EQ(log.argument, "is_default_gateway");
            }
        }
    }
}

TEST_F(SetTest, AFailedReadAnswers4300WithoutTakingInTheRequest) {
    for (auto script : {+[](testdouble::Script& s) { s.gatewayResult = -1; },
                        +[](testdouble::Script& s) { s.configGetResult = 3; },
                        +[](testdouble::Script& s) { s.ipResult = -1; }}) {
        SetUp();
        script(Script());
        Set(Params({{"tunnel_enable", true}, {"tunnel_username", "bob"}}));
        const Calls& calls = Recorded();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 1], "SetError(4300, null)");
        for (const std::string& call : calls) {
            EXPECT_EQ(call.find("Param("), std::string::npos) << call;
            EXPECT_EQ(call.find("VLIB"), std::string::npos) << call;
            EXPECT_EQ(call.find("SetSuccess"), std::string::npos) << call;
        }
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetError(4300, null)"), 2);
        EXPECT_TRUE(Written().empty());
    }
}

}  // namespace
