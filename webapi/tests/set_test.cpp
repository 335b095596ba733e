// "set": taking in the request over the stored state, detecting change, and applying it with
// rollback when the key write or the service start fails.
#include <climits>
#include <cstring>

#include "module_test.h"

namespace {

using testdouble::Record;

// Adds the stored side of a case to the fixture. Stored() only fills in the script, so it must run
// after SetUp(), which clears the script, and before Set(), which reads it. The switch travels as
// the result of the store read, 1 for on and 0 for off, while the record comes back either way.
class SetTest : public ModuleTest {
protected:
    // A stored tunnel: on or off, default gateway or not, an account.
    void Stored(bool enabled, bool defaultGateway, const TunnelConfig& record) {
        Script().configGetResult = enabled ? 1 : 0;
        Script().stored = record;
        // The stored default gateway flag comes from the gateway list, not from the record: an
        // entry of class ipv6tunnel with priority 0 makes it true. Each call appends, so a second
        // call without SetUp() would leave two entries.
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

// The first value runs against the request's flag: tunnel_auth true is stored as anonymous 0, and
// false as 1.
const TunnelConfig kAccount = Record(0, "provider", "alice", "s3cret");

// What applying a tunnel that is on writes, when every step succeeds.
Calls Applied(const TunnelConfig& record, const char* isDefault) {
    // The order is checked too: the record and the key are written before the stop and the start,
    // so the new settings are in place when the service starts. isDefault is the key's text, yes
    // or no.
    return {"VEXATunnelConfigSet(" + testdouble::Describe(record) + ")",
            std::string("VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, ") +
                isDefault + ", 0)",
            "VLIBServiceStop(vexatunnel, 0)", "VLIBServiceStart(vexatunnel, 0)",
            "SetSuccess(null)"};
}

std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// The requested state is the request over the stored one; an unchanged one is answered at once
// with no platform call, a changed one is written whole, with zeros behind each text, or only
// stops the service when the tunnel is to be off.
TEST_F(SetTest, MergesTheRequestOverTheStoredStateAndAppliesOnlyAChange) {
    // 255 bytes is the longest provider or user name that is kept, so isp255 + "j" must be written
    // as isp255.
    const std::string isp255(255, 'i');
    const std::string user255(255, 'u');
    // These characters show that a cut leaves no part of one behind. 200 times é is 400 bytes;
    // byte 255 is the first half of the 128th, so 127 of them, 254 bytes, remain. 253 bytes and €
    // make 256, so the € goes whole. A password keeps 31 bytes: 28 and the four-byte character
    // make 32, so 28 remain.
    const std::string e = "\xc3\xa9";              // é, two bytes
    const std::string euro = "\xe2\x82\xac";       // €, three bytes
    const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
    // The first three values after the name go to Stored(), params is the request, and the rest is
    // expected. written and isDefault are read only for a row that is changed and on.
    struct Case {
        const char* name;
        bool on;
        bool defaultGateway;
        TunnelConfig stored;
        Json::Value params;
        bool changed;
        TunnelConfig written;  // when changed and on
        const char* isDefault;
    };
    // An absent is_default_gateway counts as off, so even an empty request changes a tunnel that
    // is the default gateway; an absent tunnel_enable, tunnel_auth or text keeps what is stored.
    // The row with bytes behind the texts' ends passes explicit lengths, such as 11 for provider,
    // a zero byte and xx, because a std::string made from the literal alone would stop at the zero
    // byte.
    const Case cases[] = {
        {"no parameters, not the default gateway",
         true,
         false,
         kAccount,
         Params({}),
         false,
         {},
         ""},
        {"no parameters, the default gateway: the flag turns off", true, true, kAccount, Params({}),
         true, kAccount, "no"},
        {"stored off, no parameters", false, false, kAccount, Params({}), false, {}, ""},
        {"stored off, a new user name: an absent enable keeps it off, so it is only stopped",
         false,
         false,
         kAccount,
         Params({{"tunnel_username", "bob"}}),
         true,
         {},
         ""},
        {"all six as stored",
         true,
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
         true,
         false,
         Record(1, "p", "u", "w"),
         Params({{"tunnel_auth", false}}),
         false,
         {},
         ""},
        {"authentication turned on", true, false, Record(1, "p", "u", "w"),
         Params({{"tunnel_auth", true}}), true, Record(0, "p", "u", "w"), "no"},
        {"authentication turned off", true, false, kAccount, Params({{"tunnel_auth", false}}), true,
         Record(1, "provider", "alice", "s3cret"), "no"},
        {"an absent tunnel_auth keeps an odd stored byte exactly", true, false,
         Record(7, "p", "u", "w"), Params({{"tunnel_username", "bob"}}), true,
         Record(7, "p", "bob", "w"), "no"},
        {"anonymous compares as a number: stored 7, authentication off is a change", true, false,
         Record(7, "p", "u", "w"), Params({{"tunnel_auth", false}}), true, Record(1, "p", "u", "w"),
         "no"},
        {"absent texts are copied without the bytes behind their ends", true, false,
         Record(0, std::string("provider\0xx", 11), std::string("alice\0yy", 8),
                std::string("s3cret\0zz", 9)),
         Params({{"tunnel_auth", false}}), true, Record(1, "provider", "alice", "s3cret"), "no"},
        {"the default gateway chosen", true, false, kAccount,
         Params({{"is_default_gateway", true}}), true, kAccount, "yes"},
        {"an empty user name empties it", true, false, kAccount, Params({{"tunnel_username", ""}}),
         true, Record(0, "provider", "", "s3cret"), "no"},
        {"a long user name over a long stored one leaves zeros behind the shorter", true, false,
         Record(0, "provider", std::string(200, 'a'), "s3cret"),
         Params({{"tunnel_username", "bob"}}), true, Record(0, "provider", "bob", "s3cret"), "no"},
        {"letter case counts", true, false, kAccount, Params({{"tunnel_isp", "Provider"}}), true,
         Record(0, "Provider", "alice", "s3cret"), "no"},
        {"a 255-byte provider is kept whole", true, false, kAccount,
         Params({{"tunnel_isp", isp255}}), true, Record(0, isp255, "alice", "s3cret"), "no"},
        {"a 256-byte provider loses its last byte", true, false, kAccount,
         Params({{"tunnel_isp", isp255 + "j"}}), true, Record(0, isp255, "alice", "s3cret"), "no"},
        {"a 256-byte user name loses its last byte", true, false, kAccount,
         Params({{"tunnel_username", user255 + "v"}}), true,
         Record(0, "provider", user255, "s3cret"), "no"},
        {"a cut inside a character leaves the whole character out, in each text", true, false,
         kAccount,
         Params({{"tunnel_username", Repeat(e, 200)},
                 {"tunnel_isp", std::string(253, 'a') + euro + "x"},
                 {"tunnel_password", std::string(28, 'p') + smile}}),
         true, Record(0, std::string(253, 'a'), Repeat(e, 127), std::string(28, 'p')), "no"},
        {"a character that ends or begins at the bound is no cut inside; stray bytes cut there",
         true, false, kAccount,
         Params({{"tunnel_username", std::string(253, 'u') + e + "\x80\x80"},
                 {"tunnel_isp", std::string(255, 'a') + e},
                 {"tunnel_password", std::string(40, '\x80')}}),
         true, Record(0, std::string(255, 'a'), std::string(253, 'u') + e, std::string(31, '\x80')),
         "no"},
        {"a text cut on a character that equals the stored one is no change",
         true,
         false,
         Record(0, "provider", Repeat(e, 127), "s3cret"),
         Params({{"tunnel_username", Repeat(e, 200)}}),
         false,
         {},
         ""},
        {"a password cut to 31 bytes that equals the stored one is no change",
         true,
         false,
         Record(0, "p", "u", std::string(31, 'w')),
         Params({{"tunnel_password", std::string(40, 'w')}}),
         false,
         {},
         ""},
        {"a new password", true, false, kAccount, Params({{"tunnel_password", "n3w"}}), true,
         Record(0, "provider", "alice", "n3w"), "no"},
        {"the placeholder keeps the stored password",
         true,
         false,
         kAccount,
         Params({{"tunnel_password", "********"}}),
         false,
         {},
         ""},
        {"the placeholder while no password is stored keeps it empty",
         true,
         false,
         Record(0, "provider", "alice", ""),
         Params({{"tunnel_password", "********"}}),
         false,
         {},
         ""},
        {"only the placeholder exactly keeps it: one more byte is a new password", true, false,
         kAccount, Params({{"tunnel_password", "********x"}}), true,
         Record(0, "provider", "alice", "********x"), "no"},
        {"only the placeholder exactly keeps it: one byte fewer is a new password", true, false,
         kAccount, Params({{"tunnel_password", "*******"}}), true,
         Record(0, "provider", "alice", "*******"), "no"},
        {"the placeholder keeps it while other fields change", true, false, kAccount,
         Params({{"tunnel_password", "********"}, {"tunnel_username", "bob"}}), true,
         Record(0, "provider", "bob", "s3cret"), "no"},
        // Flags are read as asBool reads them: a fraction other than 0 is true.
        {"tunnel_enable 0.5 is true: no change for a tunnel that is on",
         true,
         false,
         kAccount,
         Params({{"tunnel_enable", 0.5}}),
         false,
         {},
         ""},
        {"tunnel_enable 0.5 is true: a new user name is applied, not only stopped", true, false,
         kAccount, Params({{"tunnel_enable", 0.5}, {"tunnel_username", "bob"}}), true,
         Record(0, "provider", "bob", "s3cret"), "no"},
        {"tunnel_auth 0.5 is true: authentication turned on", true, false, Record(1, "p", "u", "w"),
         Params({{"tunnel_auth", 0.5}}), true, Record(0, "p", "u", "w"), "no"},
        {"is_default_gateway 0.5 is true", true, false, kAccount,
         Params({{"is_default_gateway", 0.5}}), true, kAccount, "yes"},
        {"answer keys of get are not parameters",
         true,
         false,
         kAccount,
         Params({{"tunnel_connected", false}, {"tunnel_ip", "::1"}, {"other", 1}}),
         false,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Google Test runs SetUp() once for the whole test, so each row calls it again. Otherwise
        // the calls of earlier rows would stay recorded and the gateway list would keep their
        // entries.
        SetUp();
        Stored(c.on, c.defaultGateway, c.stored);
        Set(c.params);
        // IntakeCalls() looks only for the six known names, so a member such as tunnel_ip must
        // leave no trace in the recorded calls.
        const Calls intake = Join({kReadState, IntakeCalls(c.params)});
        if (!c.changed) {
            // Comparing the full list also proves what is absent: an extra write, stop or start
            // would make the lists differ.
            EXPECT_EQ(Recorded(), Join({intake, {"SetSuccess(null)"}}));
            continue;
        }
        // No row asks to switch the tunnel on or off, so on is both the stored and the requested
        // state. With the tunnel off, a new account leads to a stop and is not stored.
        if (!c.on) {
            EXPECT_EQ(Recorded(),
                      Join({intake, {"VLIBServiceStop(vexatunnel, 0)", "SetSuccess(null)"}}));
            EXPECT_TRUE(Written().empty());
            continue;
        }
        EXPECT_EQ(Recorded(), Join({intake, Applied(c.written, c.isDefault)}));
        ASSERT_EQ(Written().size(), 1u);
        // Compares all bytes, since Describe() ends each text at its first zero byte and would not
        // show the rest of a 200-byte name left behind bob.
        EXPECT_EQ(memcmp(&Written()[0], &c.written, sizeof(TunnelConfig)), 0)
            << testdouble::Describe(Written()[0]);
    }
}

// Each row of what applying leaves behind: the calls made, the log lines and the answer. A failed
// key write or start puts the previous settings back as they ran.
TEST_F(SetTest, AppliesTheRequestedStateOrPutsThePreviousConfigurationBack) {
    const TunnelConfig changed = Record(0, "provider", "bob", "s3cret");
    const std::string writeNew = "VEXATunnelConfigSet(" + testdouble::Describe(changed) + ")";
    const std::string writeOld = "VEXATunnelConfigSet(" + testdouble::Describe(kAccount) + ")";
    // The requests leave is_default_gateway out, so the new value is no. keyYes is expected only
    // as a restored value, in the row whose gateway list makes the tunnel the default gateway.
    const std::string key = "VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, no, 0)";
    const std::string keyYes =
        "VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, yes, 0)";
    const std::string stop = "VLIBServiceStop(vexatunnel, 0)";
    const std::string start = "VLIBServiceStart(vexatunnel, 0)";
    // Without the old record back, the service is left as the failed start left it.
    const auto startAndWriteBackFail = [](testdouble::Script& s) {
        // -1 holds for the first start and for later ones. {0, -1} lets the new record be written
        // and fails the second write, the one that puts the old record back.
        s.startResult = -1;
        s.configSetResult = {0, -1};
    };
    // What the two rows with a failed start and a failed write-back share. The key is not restored
    // in either; a tunnel that was off is then stopped once more, and one that was on gets no
    // further service call.
    const Calls withoutWriteBack = {
        writeNew, key, stop, start, Logged(kLogStart), writeOld, Logged(kLogRestoreConfig)};
    // wasOn is the stored state and turnOn is the tunnel_enable that is sent. applying lists what
    // follows the reading and the intake, with the log lines in their places among the calls.
    struct Case {
        const char* name;
        bool wasOn;
        bool turnOn;
        void (*script)(testdouble::Script&);
        Calls applying;
    };
    // A failed stop on turning off, a failed record write and a failed key write answer 4300. A
    // failed start answers 4314, however the rollback goes. That rollback depends on the earlier
    // state: a tunnel that was on gets its record and key back and is started again, one that was
    // off gets its record back and another stop, with no key write. Of the record write's results
    // only -1 is treated as a failure, so -2 and -5 go on like 0.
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
        {"off, a stop above 0 counts as success",
         true,
         false,
         [](testdouble::Script& s) { s.stopResult = 2; },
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
        {"on, results above 0 count as success",
         true,
         true,
         [](testdouble::Script& s) {
             // 3, 1 and 4 instead of 0 must not change the calls, so these results can't be tested
             // for equality with 0.
             s.gatewayResult = 3;
             s.keyResult = 1;
             s.startResult = 4;
         },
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
        {"on, the key write fails: the old record back, the service untouched",
         true,
         true,
         [](testdouble::Script& s) { s.keyResult = -1; },
         {writeNew, key, Logged(kLogSetKey), writeOld, "SetError(4300, null)"}},
        {"on, the key write and the write-back fail",
         true,
         true,
         [](testdouble::Script& s) {
             // The first record write has to succeed, hence {0, -1}: a plain -1 would end the
             // request before the key is tried.
             s.keyResult = -1;
             s.configSetResult = {0, -1};
         },
         {writeNew, key, Logged(kLogSetKey), writeOld, Logged(kLogRestoreConfig),
          "SetError(4300, null)"}},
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
        {"turned on, the start and the write-back fail: stopped once more all the same", false,
         true, startAndWriteBackFail, Join({withoutWriteBack, {stop}, {"SetError(4314, null)"}})},
        // Starting again would run the failing record.
        {"was on, the start and the write-back fail: not started again", true, true,
         startAndWriteBackFail, Join({withoutWriteBack, {"SetError(4314, null)"}})},
        // The old key is what was found: the default gateway, where the request turned it off.
        {"was on, the start fails: old record and key back, started again",
         true,
         true,
         [](testdouble::Script& s) {
             // Indexing a null Json value turns it into an array or an object, so these lines
             // build a list with one entry. The old key is then yes while the request writes no,
             // which shows that the rollback restores the value found and not the one just
             // written.
             s.gatewayList[0]["class"] = "ipv6tunnel";
             s.gatewayList[0]["priority"] = 0;
             // The restart returns 1 and the key restore 2; both are above 0, so neither may log a
             // failure.
             s.startResult = {-1, 1};
             s.keyResult = {0, 2};
         },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, keyYes, start,
          "SetError(4314, null)"}},
        {"was on, the start fails, the key restore and the restart fail too",
         true,
         true,
         [](testdouble::Script& s) {
             // No gateway entry is scripted, so the old key is no as well and the same key call is
             // expected twice, with result 0 and then -1. The restart is still tried after the
             // failed restore.
             s.startResult = -1;
             s.keyResult = {0, -1};
         },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, key, Logged(kLogRestoreKey),
          start, Logged(kLogRestart), "SetError(4314, null)"}},
        {"the write-back's and last stop's results don't count",
         false,
         true,
         [](testdouble::Script& s) {
             // The first record write returns -5 too and must count as written, or the start would
             // not be reached. Both stops return -1 and neither is logged.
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
        // Runs after the stored state is set, so a row can replace these defaults.
        c.script(Script());
        // The new user name makes each request a change. Without it, a row whose tunnel_enable
        // equals the stored state would be answered at once and none of its steps would run.
        const Json::Value params =
            Params({{"tunnel_enable", c.turnOn}, {"tunnel_username", "bob"}});
        Set(params);
        EXPECT_EQ(Recorded(), Join({kReadState, IntakeCalls(params), c.applying}));
        ExpectLogLinesPointAtTheirStatements();
        // The recorded call text holds only the format, so the name of the key that failed is
        // checked here.
        for (const testdouble::LogLine& log : testdouble::Platform().logs) {
            if (log.format == kLogSetKey || log.format == kLogRestoreKey) {
                EXPECT_EQ(log.argument, "is_default_gateway");
            }
        }
    }
}

// Every negative result of the stop that turns the tunnel off, of the key write, of the key
// restore and of the restart counts as a failure, as -1 does.
TEST_F(SetTest, EveryNegativeResultOfAStopKeyWriteOrStartIsAFailure) {
    const std::string writeNew =
        "VEXATunnelConfigSet(" + testdouble::Describe(Record(0, "provider", "bob", "s3cret")) + ")";
    const std::string writeOld = "VEXATunnelConfigSet(" + testdouble::Describe(kAccount) + ")";
    const std::string key = "VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, no, 0)";
    const std::string stop = "VLIBServiceStop(vexatunnel, 0)";
    const std::string start = "VLIBServiceStart(vexatunnel, 0)";
    // Each row starts from a tunnel that is on, so turnOn false switches it off. script also takes
    // the failing result, which lets one row run with several.
    struct Case {
        const char* name;
        bool turnOn;
        void (*script)(testdouble::Script&, int failure);
        Calls applying;
    };
    const Case cases[] = {
        {"off, the stop fails",
         false,
         [](testdouble::Script& s, int failure) { s.stopResult = failure; },
         {stop, Logged(kLogStop), "SetError(4300, null)"}},
        {"the key write fails: 4300 after the write-back",
         true,
         [](testdouble::Script& s, int failure) { s.keyResult = failure; },
         {writeNew, key, Logged(kLogSetKey), writeOld, "SetError(4300, null)"}},
        {"the start fails, then the key restore: logged, still 4314",
         true,
         [](testdouble::Script& s, int failure) {
             // Only the first start and the key restore fail. With failure -2 the starts return -2
             // and 0, and the key writes 0 and -2, so the restart logs nothing.
             s.startResult = {failure, 0};
             s.keyResult = {0, failure};
         },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, key, Logged(kLogRestoreKey),
          start, "SetError(4314, null)"}},
        {"the start fails, then the restart: logged, still 4314",
         true,
         [](testdouble::Script& s, int failure) { s.startResult = failure; },
         {writeNew, key, stop, start, Logged(kLogStart), writeOld, key, start, Logged(kLogRestart),
          "SetError(4314, null)"}},
    };
    for (const Case& c : cases) {
        // -1 alone can't tell a check for below 0 from a check for exactly -1; -2 does, and
        // INT_MIN is the far end of the range.
        for (const int failure : {-1, -2, INT_MIN}) {
            SCOPED_TRACE(std::string(c.name) + ", result " + std::to_string(failure));
            SetUp();
            Script().configGetResult = 1;
            Script().stored = kAccount;
            c.script(Script(), failure);
            const Json::Value params =
                Params({{"tunnel_enable", c.turnOn}, {"tunnel_username", "bob"}});
            Set(params);
            EXPECT_EQ(Recorded(), Join({kReadState, IntakeCalls(params), c.applying}));
            ExpectLogLinesPointAtTheirStatements();
        }
    }
}

TEST_F(SetTest, AFailedReadAnswers4300WithoutTakingInTheRequest) {
    // The plus turns each lambda into a function pointer; otherwise the three would have different
    // types and the list could not be deduced. Each script fails one read. For the store read that
    // is 3, which is neither 0 for off nor 1 for on.
    for (auto script : {+[](testdouble::Script& s) { s.gatewayResult = -1; },
                        +[](testdouble::Script& s) { s.configGetResult = 3; },
                        +[](testdouble::Script& s) { s.ipResult = -1; }}) {
        SetUp();
        script(Script());
        Set(Params({{"tunnel_enable", true}, {"tunnel_username", "bob"}}));
        const Calls& calls = Recorded();
        // The next line needs a call to look at: size() - 1 would wrap around on an empty list.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 1], "SetError(4300, null)");
        for (const std::string& call : calls) {
            // "Param(" matches HasParam and GetParam alike. "VLIB" matches the key write, the stop
            // and the start, but none of the reads.
            EXPECT_EQ(call.find("Param("), std::string::npos) << call;
            EXPECT_EQ(call.find("VLIB"), std::string::npos) << call;
            EXPECT_EQ(call.find("SetSuccess"), std::string::npos) << call;
        }
        // The double records each SetError, and exactly two are expected: the last call and one
        // before it.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetError(4300, null)"), 2);
        EXPECT_TRUE(Written().empty());
    }
}

}  // namespace
