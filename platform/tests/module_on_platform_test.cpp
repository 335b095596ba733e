// The built module on the stand-in platform in a temporary root: settings kept across requests,
// and the failure paths of "set" produced by a failing service script.
#include <vexa/webapi.h>

#include "../../webapi/tests/loaded_module.h"
#include "temp_root.h"

namespace {

// A copy of what a response held, since the response itself ends with the call.
struct Answer {
    VEXA::APIResponse::Outcome outcome;
    int code;
    Json::Value value;
};

class ModuleOnPlatformTest : public TempRootTest {
protected:
    Answer Call(APIHandler handler, const Json::Value& params) {
        // Request and response are new for each call, so a setting seen by a later "get" can't
        // have come through them.
        VEXA::APIRequest request(params);
        VEXA::APIResponse response;
        handler(&request, &response);
        return {response.GetOutcome(), response.GetErrorCode(), response.GetValue()};
    }
    Answer Get() { return Call(Module().get, Json::Value(Json::objectValue)); }
    Answer Set(const Json::Value& params) { return Call(Module().set, params); }

    // A complete request with an account; the tests that turn the tunnel off send "tunnel_enable"
    // alone.
    static Json::Value TurnOn() {
        Json::Value params(Json::objectValue);
        params["tunnel_enable"] = true;
        params["is_default_gateway"] = true;
        params["tunnel_auth"] = true;
        params["tunnel_username"] = "alice";
        params["tunnel_password"] = "s3cret";
        params["tunnel_isp"] = "provider";
        return params;
    }
};

TEST_F(ModuleOnPlatformTest, KeepsItsSettingsAcrossRequests) {
    // With no record stored yet, "get" still succeeds and shows the tunnel as off.
    Answer answer = Get();
    ASSERT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Success);
    EXPECT_FALSE(answer.value["tunnel_enable"].asBool());
    // With no password stored the answer is empty and not masked, so a mask means that there is
    // one.
    EXPECT_EQ(answer.value["tunnel_password"].asString(), "");

    answer = Set(TurnOn());
    ASSERT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Success);
    EXPECT_TRUE(answer.value.isNull());

    answer = Get();
    ASSERT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Success);
    EXPECT_TRUE(answer.value["tunnel_enable"].asBool());
    EXPECT_TRUE(answer.value["is_default_gateway"].asBool());
    EXPECT_TRUE(answer.value["tunnel_auth"].asBool());
    EXPECT_EQ(answer.value["tunnel_username"].asString(), "alice");
    // Eight asterisks stand for the six characters of "s3cret", so neither the text nor its length
    // is shown.
    EXPECT_EQ(answer.value["tunnel_password"].asString(), "********");
    EXPECT_EQ(answer.value["tunnel_isp"].asString(), "provider");
    EXPECT_FALSE(answer.value["tunnel_connected"].asBool());  // no "tun" on this machine
    EXPECT_EQ(answer.value["tunnel_ip"].asString(), "");
    EXPECT_EQ(ReadFile("/tmp/ipv6tunnel_info"), "is_default_gateway=yes\n");
    // The mask belongs to the answer only: the record holds the password itself, which the next
    // "set" has to preserve.
    EXPECT_NE(ReadFile("/etc/vexa/ipv6tunnel.conf").find("s3cret"), std::string::npos);

    // Sending back what "get" showed keeps the password; turning the default gateway off is seen.
    Json::Value shown = answer.value;
    // The request now carries the mask as its password, along with fields such as "tunnel_ip" that
    // "get" reports. "set" must take the mask to mean "unchanged"; storing it would put asterisks
    // in the record.
    shown["is_default_gateway"] = false;
    ASSERT_EQ(Set(shown).outcome, VEXA::APIResponse::Outcome::Success);
    answer = Get();
    EXPECT_FALSE(answer.value["is_default_gateway"].asBool());
    EXPECT_NE(ReadFile("/etc/vexa/ipv6tunnel.conf").find("s3cret"), std::string::npos);
    EXPECT_EQ(ReadFile("/tmp/ipv6tunnel_info"), "is_default_gateway=no\n");

    // Turning it off stops the service and keeps the account.
    Json::Value off(Json::objectValue);
    // No account is sent, so the name that "get" shows afterwards must come from the stored
    // record.
    off["tunnel_enable"] = false;
    ASSERT_EQ(Set(off).outcome, VEXA::APIResponse::Outcome::Success);
    answer = Get();
    EXPECT_FALSE(answer.value["tunnel_enable"].asBool());
    EXPECT_EQ(answer.value["tunnel_username"].asString(), "alice");
}

TEST_F(ModuleOnPlatformTest, AServiceThatFailsToStartPutsTheOldSettingsBack) {
    // The script's exit status is that of the comparison: 0 for "stop", 1 for "start".
    ServiceScript("vexatunnel", "[ \"$1\" = stop ]");  // stops, never starts
    Answer answer = Set(TurnOn());
    EXPECT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Error);
    EXPECT_EQ(answer.code, 4314);
    // There was no account before the failed "set", so putting the old settings back means empty
    // fields, with nothing left of "alice".
    answer = Get();
    ASSERT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Success);
    EXPECT_FALSE(answer.value["tunnel_enable"].asBool());
    EXPECT_EQ(answer.value["tunnel_username"].asString(), "");
    EXPECT_EQ(answer.value["tunnel_password"].asString(), "");

    // A stop that fails while turning the tunnel off answers 4300.
    std::filesystem::remove(At("/etc/vexa/services/vexatunnel"));
    ASSERT_EQ(Set(TurnOn()).outcome, VEXA::APIResponse::Outcome::Success);
    // From here every action fails, "stop" included, and the code differs from the 4314 of a
    // failed start.
    ServiceScript("vexatunnel", "exit 1");
    Json::Value off(Json::objectValue);
    off["tunnel_enable"] = false;
    answer = Set(off);
    EXPECT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Error);
    EXPECT_EQ(answer.code, 4300);
}

TEST_F(ModuleOnPlatformTest, ACorruptStoreAnswers4300AndIsNotOverwritten) {
    // Five bytes are too few for a record, which is stored as a whole TunnelConfig.
    WriteFile("/etc/vexa/ipv6tunnel.conf", "short", 0600);
    EXPECT_EQ(Get().code, 4300);
    // "set" must fail as well, and not treat an unreadable record as an absent one: that would
    // replace the file with new settings.
    EXPECT_EQ(Set(TurnOn()).code, 4300);
    EXPECT_EQ(ReadFile("/etc/vexa/ipv6tunnel.conf"), "short");
}

TEST_F(ModuleOnPlatformTest, AGatewayListNestedTooDeepAnswers4300) {
    // The brackets balance, so only the depth is wrong. The JSON reader throws beyond its depth
    // limit, and the exception has to end as an error answer instead of leaving the handler.
    WriteFile("/etc/vexa/gateways-v6.json", std::string(100000, '[') + std::string(100000, ']'));
    const Answer answer = Get();
    EXPECT_EQ(answer.outcome, VEXA::APIResponse::Outcome::Error);
    EXPECT_EQ(answer.code, 4300);
    EXPECT_EQ(Set(TurnOn()).code, 4300);
    // "set" fails on the list before it writes the record, so there is nothing to put back.
    EXPECT_FALSE(Exists("/etc/vexa/ipv6tunnel.conf"));
}

}  // namespace
