// Each platform call of "get" and "set" failing, by result and by exception, with the module
// on the stand-in platform: the answer, and what the platform holds afterwards.
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <stdexcept>

#include "../../webapi/tests/loaded_module.h"
#include "fault_injection.h"
#include "temp_root.h"

namespace {

class FaultTest : public TempRootTest {
protected:
    // The outcome: "ok", "error N" or "threw".
    std::string Run(APIHandler handler, const Json::Value& params) {
        VEXA::APIRequest request(params);
        VEXA::APIResponse response;
        try {
            handler(&request, &response);
        } catch (const std::runtime_error&) {
            // Only the type that Faulted throws counts as "threw". The logic_error for a missing
            // platform symbol passes through and fails the test, so it can't be taken for an
            // injected failure.
            return "threw";
        }
        return response.GetOutcome() == VEXA::APIResponse::Outcome::Success
                   ? "ok"
                   : "error " + std::to_string(response.GetErrorCode());
    }
};

TEST_F(FaultTest, EachFailingPlatformCallLeavesTheAnswerAndStateItMust) {
    const std::string before = "alice | is_default_gateway=yes\n | started\n";
    struct Case {
        const char* request;  // "get", "change" (bob, not the default gateway) or "off"
        Fault fault;
        const char* answer;
        // The user name of the record, the key file and the service file, joined by " | "; the
        // last two keep their own newlines.
        std::string state;
    };
    const std::string changed = "bob | is_default_gateway=no\n | started\n";
    // The "change" rows show the order of the steps: record, key file, stop, start. A failing
    // VLIBCFileSetKeyValue leaves bob with the old "yes", because the record was already written;
    // a throwing VLIBServiceStop leaves both new values and the service still started. A stop that
    // returns -1 is tolerated during a change but is an error for "off". Rows that throw leave out
    // the result, which is then not used.
    const Case cases[] = {
        {"get", {"GetGatewayListData", 1, false, -1}, "error 4300", before},
        {"get", {"GetGatewayListData", 1, true}, "threw", before},
        {"get", {"VEXATunnelConfigGet", 1, false, -1}, "error 4300", before},
        {"get", {"VEXATunnelConfigGet", 1, false, 2}, "error 4300", before},
        {"get", {"VEXATunnelConfigGet", 1, true}, "threw", before},
        {"get", {"VEXALnxV6IPGet", 1, false, -1}, "error 4300", before},
        {"get", {"VEXALnxV6IPGet", 1, true}, "threw", before},
        {"change", {}, "ok", changed},
        {"change", {"GetGatewayListData", 1, false, -3}, "error 4300", before},
        {"change", {"GetGatewayListData", 1, true}, "threw", before},
        {"change", {"VEXATunnelConfigGet", 1, false, -1}, "error 4300", before},
        {"change", {"VEXATunnelConfigGet", 1, true}, "threw", before},
        {"change", {"VEXALnxV6IPGet", 1, false, -1}, "error 4300", before},
        {"change", {"VEXALnxV6IPGet", 1, true}, "threw", before},
        {"change", {"VEXATunnelConfigSet", 1, false, -1}, "error 4300", before},
        {"change", {"VEXATunnelConfigSet", 1, true}, "threw", before},
        {"change",
         {"VLIBCFileSetKeyValue", 1, false, -1},
         "error 4300",
         "bob | is_default_gateway=yes\n | started\n"},
        {"change",
         {"VLIBCFileSetKeyValue", 1, true},
         "threw",
         "bob | is_default_gateway=yes\n | started\n"},
        {"change", {"VLIBServiceStop", 1, false, -1}, "ok", changed},
        {"change", {"VLIBServiceStop", 1, true}, "threw", changed},
        // The old record goes back; the service that ran is left as the failed start left it.
        {"change",
         {"VLIBServiceStart", 1, false, -1},
         "error 4314",
         "alice | is_default_gateway=no\n | stopped\n"},
        {"change",
         {"VLIBServiceStart", 1, true},
         "threw",
         "bob | is_default_gateway=no\n | stopped\n"},
        {"off", {"VLIBServiceStop", 1, false, -1}, "error 4300", before},
        {"off", {"VLIBServiceStop", 1, true}, "threw", before},
        {"off", {}, "ok", "alice | is_default_gateway=yes\n | stopped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " with " +
                     (c.fault.call.empty() ? "no fault" : c.fault.call) +
                     (c.fault.throws ? " throwing" : " failing"));
        // The framework sets up once per test, not per case, so each case renews the root itself.
        // Tearing down first keeps the calls paired with the framework's own SetUp before the loop
        // and TearDown after it.
        TearDown();
        SetUp();
        // The preparing "set" goes through the same wrappers, so no fault may be armed yet. The
        // two assertions end the whole test if the starting state isn't the one the rows assume.
        ArmFault({});
        ASSERT_EQ(Run(Module().set, SetParams(true, "alice", true)), "ok");
        ASSERT_EQ(TunnelState(), before);

        // Armed only after the preparation, so that occurrence 1 means the first such call of the
        // request under test.
        ArmFault(c.fault);
        const std::string request = c.request;
        // "off" also sends bob and false, yet its rows expect alice and "yes" to stay: turning off
        // must not store the other parameters.
        const std::string answer =
            request == "get" ? Run(Module().get, Json::Value(Json::objectValue))
                             : Run(Module().set, SetParams(request == "change", "bob", false));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(TunnelState(), c.state);
    }
}

// Unlike the failed start in the table, the service was not running before this request, and the
// record to restore has no user name.
TEST_F(FaultTest, AFailedStartAfterTurningOnStopsTheServiceAgainAndKeepsTheOldRecord) {
    ArmFault({});
    ASSERT_EQ(Run(Module().set, SetParams(false, "alice", false)), "ok");  // stored nothing, off
    ArmFault({"VLIBServiceStart", 1, false, -1});
    EXPECT_EQ(Run(Module().set, SetParams(true, "bob", true)), "error 4314");
    // The factory record that was read is what goes back.
    EXPECT_EQ(TunnelState(), " | is_default_gateway=yes\n | stopped\n");
    TunnelConfig config;
    // The direct call below goes through this program's wrapper too, so the fault is cleared
    // before the record is read.
    ArmFault({});
    EXPECT_EQ(VEXATunnelConfigGet(&config), 0);
    // Empty shows both that bob was taken back and that the earlier "off" request did not store
    // alice.
    EXPECT_STREQ(config.username, "");
}

}  // namespace
