// The demo tunnel service: the real service script and its helper, run by the stand-in as any
// service is, in network namespaces of the test's own. Accounts accepted and refused, the
// address and route it makes, stop, and the module's rollback to a connected old tunnel.
#include <crypt.h>
#include <signal.h>
#include <sys/wait.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../webapi/tests/loaded_module.h"
#include "echo_reply.h"
#include "in_namespace.h"
#include "log_capture.h"
#include "temp_root.h"

namespace {

constexpr char kService[] = "vexatunnel";
constexpr char kPassword[] = "s3cret";

// A crypt(3) hash of password made with the method of prefix ("$y$" yescrypt, "$6$" SHA-512).
std::string Hash(const char* password, const char* prefix) {
    crypt_data data{};
    // With no random bytes passed in, the library draws its own, so the salt differs from call to
    // call.
    const char* salt = crypt_gensalt_rn(prefix, 0, nullptr, 0, data.setting, sizeof(data.setting));
    const char* hash = salt != nullptr ? crypt_r(password, salt, &data) : nullptr;
    // A failure gives "!", the same entry that the locked account has.
    return hash != nullptr ? hash : "!";
}

void StoreAccount(bool anonymous, const char* isp, const char* username, const char* password) {
    // The record starts zeroed and each copy leaves out the last byte, so every text keeps its end
    // and the store accepts the record. A longer text is cut.
    TunnelConfig account{};
    account.anonymous = anonymous ? 1 : 0;
    strncpy(account.isp, isp, sizeof(account.isp) - 1);
    strncpy(account.username, username, sizeof(account.username) - 1);
    strncpy(account.password, password, sizeof(account.password) - 1);
    VEXATunnelConfigSet(&account);
}

// The global address of "tun", or "no tun" / "tun without address".
std::string TunAddress() {
    IPv6AddrInfo info{};
    const int found = VEXALnxV6IPGet("tun", &info, VEXA_V6IP_GLOBAL);
    if (found == 1) {
        return std::string(info.addr) + "/" + std::to_string(info.prefixLen);
    }
    // Without an address, the exit status of ip tells a missing device from one that is there but
    // has no address.
    return std::system("ip link show tun >/dev/null 2>&1") == 0 ? "tun without address" : "no tun";
}

// The command inherits the network namespace of the caller, so inside InNamespace it sees the
// test's own devices and routes. If the pipe can't be opened, the result is empty.
std::string Command(const char* command) {
    std::string output;
    FILE* pipe = popen(command, "r");
    char buffer[512];
    for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return output;
}

bool HasDefaultRouteThroughTun() {
    return Command("ip -6 route show default 2>/dev/null").find("dev tun") != std::string::npos;
}

class DemoTunnelTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        const std::string why = WhyNoTunNamespace();
        if (!why.empty()) {
            // Required, but not under emulation, which can't have them anywhere.
            if (std::getenv("VEXA_REQUIRE_NETNS") != nullptr &&
                std::getenv("VEXA_EMULATED") == nullptr) {
                FAIL() << why;
            }
            // After a skip or a failure here, GoogleTest doesn't run the test's body, so the files
            // below may stay unmade.
            GTEST_SKIP() << why;
        }
        std::filesystem::create_directories(At("/etc/vexa/services"));
        // The file name must equal the service name, since service control looks the script up by
        // it. It is copied because a symbolic link would be refused; the copy also carries over
        // the execute bit.
        std::filesystem::copy_file(DEMO_TUNNEL_SCRIPT, At("/etc/vexa/services/vexatunnel"));
        // The file is named after the provider and has one "user:hash" line per account. The two
        // hash methods check that the service isn't tied to one of them.
        WriteFile("/etc/vexa/tunnel-accounts/provider",
                  "# the demo provider\nalice:" + Hash(kPassword, "$y$") +
                      "\ncarol:" + Hash("carols-pw", "$6$") + "\nlocked:!\n");
        WriteFile("/etc/vexa/tunnel-accounts/open", "anonymous\n");
    }
};

struct Attempt {
    const char* what;
    bool anonymous;
    const char* isp;
    const char* username;
    const char* password;
    // Decides two checks: whether the start succeeds and whether "tun" then has an address.
    bool accepted;
    const char* logged;  // what the start's log line must say
};

TEST_F(DemoTunnelTest, StartsOnlyForAnAccountOfItsProviderAndLeavesNoTunOtherwise) {
    // Most refused rows differ from an accepted one in a single respect, so the expected log text
    // points at the reason. The provider given as a path leads back to the existing account file
    // and must still be unknown.
    const std::vector<Attempt> attempts = {
        {"the account", false, "provider", "alice", kPassword, true, "connected as 2001:db8:"},
        {"another hash method", false, "provider", "carol", "carols-pw", true, "user \"carol\""},
        {"wrong password", false, "provider", "alice", "s3cret!", false,
         "wrong password for user \"alice\" of provider \"provider\""},
        {"empty password", false, "provider", "alice", "", false, "wrong password"},
        {"locked account", false, "provider", "locked", "", false, "wrong password"},
        {"wrong user", false, "provider", "bob", kPassword, false,
         "wrong user name: provider \"provider\" has no user \"bob\""},
        {"user name case", false, "provider", "Alice", kPassword, false, "wrong user name"},
        {"unknown provider", false, "elsewhere", "alice", kPassword, false,
         "unknown provider \"elsewhere\""},
        {"provider as a path", false, "../tunnel-accounts/provider", "alice", kPassword, false,
         "unknown provider"},
        {"no provider", false, "", "alice", kPassword, false, "unknown provider \"\""},
        {"anonymous where refused", true, "provider", "", "", false,
         "provider \"provider\" does not allow anonymous access"},
        {"anonymous where allowed", true, "open", "", "", true, "anonymous access"},
    };
    // Mismatches are gathered as text and compared at the end, so that one failing row doesn't
    // hide the rows after it.
    const std::string report = InNamespace([&] {
        std::string mismatches;
        for (const Attempt& attempt : attempts) {
            LogCapture log;
            StoreAccount(attempt.anonymous, attempt.isp, attempt.username, attempt.password);
            const bool started = VLIBServiceStart(kService, 0) == 0;
            // Read before the stop, which takes the device away.
            const std::string address = TunAddress();
            // The stop follows a refused start as well, and has to succeed there too.
            const bool stopped = VLIBServiceStop(kService, 0) == 0;
            const std::string text = log.Text();
            // rfind at position 0 matches only at the start of the text: "2001:db8::5/64" passes,
            // "no tun" and "tun without address" don't.
            const bool connected = address.rfind("2001:db8:", 0) == 0 && address.size() > 3 &&
                                   address.substr(address.size() - 3) == "/64";
            std::string wrong;
            if (started != attempt.accepted) {
                wrong += started ? " started" : " did not start";
            }
            if (connected != attempt.accepted) {
                wrong += " tun: " + address;
            }
            if (text.find(attempt.logged) == std::string::npos) {
                wrong += " log: " + text;
            }
            // An empty password is left out because an empty text is found in any log.
            if (attempt.password[0] != '\0' && text.find(attempt.password) != std::string::npos) {
                wrong += " the password was logged";
            }
            if (!stopped || TunAddress() != "no tun") {
                wrong += " not stopped: " + TunAddress() + " log: " + text;
            }
            if (!wrong.empty()) {
                mismatches += std::string(attempt.what) + ":" + wrong + "\n";
            }
        }
        return mismatches;
    });
    EXPECT_EQ(report, "");
}

TEST_F(DemoTunnelTest, GivesEachUserAnAddressOfItsOwnThatAnswersAndKeepsIt) {
    const std::string report = InNamespace([] {
        StoreAccount(false, "provider", "alice", kPassword);
        VLIBServiceStart(kService, 0);
        const std::string first = TunAddress();
        // EchoReply gets the address without its prefix length: "2001:db8::5/64" becomes
        // "2001:db8::5". An empty result counts as an answer.
        const std::string echo = EchoReply(first.substr(0, first.find('/')));
        // A start while the tunnel runs replaces it.
        VLIBServiceStart(kService, 0);
        const std::string again = TunAddress();
        // The account changes while alice's tunnel still runs, so this start has to replace the
        // address and not add a second device.
        StoreAccount(false, "provider", "carol", "carols-pw");
        VLIBServiceStart(kService, 0);
        const std::string other = TunAddress();
        // Counts the tun devices, one line each; the newline that wc prints is part of the
        // expected text.
        const std::string tuns = Command("ip -o link show type tun | wc -l");
        VLIBServiceStop(kService, 0);
        return first + " " + (echo.empty() ? "answers" : echo) + " | " +
               (again == first ? "same" : "changed: " + again) + " | " +
               (other != first && other.rfind("2001:db8:", 0) == 0 ? "other"
                                                                   : "not own: " + other) +
               " | " + tuns;
    });
    EXPECT_EQ(report.substr(0, 9), "2001:db8:") << report;
    // The address itself isn't fixed, so only its first nine characters are checked above, and the
    // exact comparison begins at the first space.
    EXPECT_EQ(report.substr(report.find(' ')), " answers | same | other | 1\n");
}

TEST_F(DemoTunnelTest, AddsTheDefaultRouteOnlyWhenTheKeyFileSaysSoAndStopRemovesIt) {
    const std::string report = InNamespace([] {
        std::string seen;
        StoreAccount(false, "provider", "alice", kPassword);
        // The "no" after a "yes" shows that the earlier choice doesn't linger, and the last "yes"
        // that the route can come back.
        for (const char* gateway : {"yes", "no", "yes"}) {
            VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", gateway, 0);
            VLIBServiceStart(kService, 0);
            seen += std::string(gateway) + ": " + (HasDefaultRouteThroughTun() ? "route" : "none");
            VLIBServiceStop(kService, 0);
            // Checked after the "no" round as well, where a stop must not leave a route either.
            seen += HasDefaultRouteThroughTun() ? ", kept after stop; " : ", none after stop; ";
        }
        return seen;
    });
    EXPECT_EQ(
        report,
        "yes: route, none after stop; no: none, none after stop; yes: route, none after stop; ");
}

// Whether a process other than this one is alive in this PID namespace, where this one is the
// first: orphans come to it, and those that end within waitMs are reaped.
bool OthersAlive(int waitMs = 0) {
    for (int waited = 0;; ++waited) {
        int status;
        // An ended process that nobody has reaped still counts for kill, so orphans are collected
        // before each look.
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        // Signal 0 sends nothing and only asks whether there is a process to signal; -1 leaves out
        // the caller itself. Each further look comes about 1 ms later, so a waitMs of 500 allows
        // roughly half a second and 0 looks just once.
        if (kill(-1, 0) != 0 || waited >= waitMs) {
            return kill(-1, 0) == 0;
        }
        usleep(1000);
    }
}

TEST_F(DemoTunnelTest, StopEndsTheProcessThatHoldsTunAndIsHarmlessWhenNothingRuns) {
    const std::string report = InNamespace([] {
        // Nothing has been started yet, and the stop must still report success.
        std::string seen = VLIBServiceStop(kService, 0) == 0 ? "stop before start: ok" : "failed";
        StoreAccount(false, "provider", "alice", kPassword);
        VLIBServiceStart(kService, 0);
        // No waiting here: the holder must already be running when the start returns.
        seen += OthersAlive() ? " | started: a holder" : " | started: none";
        const bool stopped = VLIBServiceStop(kService, 0) == 0;
        // The holder may take a moment to end after the stop returns, hence up to 500 rounds
        // before it counts as left over.
        seen += std::string(stopped ? " | stopped: " : " | not stopped: ") +
                (OthersAlive(500) ? "a process left" : "none left") + ", " + TunAddress();
        seen += VLIBServiceStop(kService, 0) == 0 ? " | again: ok" : " | again: failed";
        return seen;
    });
    EXPECT_EQ(report,
              "stop before start: ok | started: a holder | stopped: none left, no tun | again: ok");
}

struct Answer {
    VEXA::APIResponse::Outcome outcome;
    int code;
    Json::Value value;
};

Answer Call(APIHandler handler, const Json::Value& params) {
    VEXA::APIRequest request(params);
    VEXA::APIResponse response;
    handler(&request, &response);
    // GetValue returns a reference into the local response, so Answer keeps a copy that outlives
    // it.
    return {response.GetOutcome(), response.GetErrorCode(), response.GetValue()};
}

TEST_F(DemoTunnelTest, TheModuleConnectsAndAWrongPasswordBringsTheOldTunnelBack) {
    const std::string report = InNamespace([] {
        std::string seen;
        // Appends one look at the module's answer and the real routing table, so the report shows
        // whether the two agree after each set.
        const auto get = [&] {
            const Answer answer = Call(Module().get, Json::Value(Json::objectValue));
            seen += answer.value["tunnel_connected"].asBool()
                        ? " connected " + answer.value["tunnel_ip"].asString()
                        : " not connected";
            seen += HasDefaultRouteThroughTun() ? " route;" : ";";
        };
        Json::Value on(Json::objectValue);
        on["tunnel_enable"] = true;
        on["is_default_gateway"] = true;
        on["tunnel_auth"] = true;
        on["tunnel_username"] = "alice";
        on["tunnel_password"] = kPassword;
        on["tunnel_isp"] = "provider";
        // The code is 0 unless the handler called SetError, so 0 stands for a set without an
        // error.
        seen += "on: " + std::to_string(Call(Module().set, on).code);
        get();
        const std::string connected = seen;

        Json::Value wrong = on;
        wrong["tunnel_password"] = "not-the-password";
        // The gateway flag changes along with the password. The route expected after the failed
        // set shows that the rollback restores the old flag too, and not only the old account.
        wrong["is_default_gateway"] = false;
        seen += " wrong password: " + std::to_string(Call(Module().set, wrong).code);
        get();

        Json::Value off(Json::objectValue);
        off["tunnel_enable"] = false;
        seen += " off: " + std::to_string(Call(Module().set, off).code);
        get();
        // The device is looked up directly as well, so that "not connected" can't merely be what
        // the module says.
        return seen + " " + TunAddress();
    });
    // The address shown is the one of alice's account both times.
    const size_t at = report.find(" connected ");
    ASSERT_NE(at, std::string::npos) << report;
    // " connected " is 11 characters long, and the address runs from there to the next space. In
    // "on: 0 connected 2001:db8::5 route;" the match is at 5, so the address starts at 16.
    const std::string address = report.substr(at + 11, report.find(' ', at + 11) - at - 11);
    EXPECT_EQ(address.rfind("2001:db8:", 0), 0u) << report;
    // The same address is expected before and after the wrong password, which fails with code 4314
    // yet leaves alice's tunnel and route working.
    EXPECT_EQ(report, "on: 0 connected " + address + " route; wrong password: 4314 connected " +
                          address + " route; off: 0 not connected; no tun");
}

}  // namespace
