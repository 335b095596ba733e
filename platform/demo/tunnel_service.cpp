// The demo tunnel service, run by the service script of "vexatunnel" with "start" or "stop".
// start: reads the stored account through the platform, checks it against the demo provider's
// accounts, and makes "tun" with the account's address (and the default IPv6 route through it
// when the key file says is_default_gateway=yes), held open by a process of its own.
// stop: ends that process, which takes "tun" and its routes with it.
// Every refusal and failure is one line on standard error, which the platform logs.
#include <vexa/tunnel.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "accounts.h"
#include "demo_address.h"
#include "holder.h"
#include "keyfile.h"
#include "tun_device.h"

namespace {

using namespace vexa_demo;

constexpr char kKeyFile[] = "/tmp/ipv6tunnel_info";
constexpr char kGatewayKey[] = "is_default_gateway";
constexpr int kUsage = 2;

int Fail(const std::string& message) {
    fprintf(stderr, "vexatunnel: %s\n", message.c_str());
    return 1;
}

int Stop() {
    std::string why;
    return StopHolder(kTunnelInterface, why) ? 0 : Fail("stop: " + why);
}

int Start() {
    std::string why;
    // A tunnel still up from an earlier start goes first.
    if (!StopHolder(kTunnelInterface, why)) {
        return Fail("start: " + why);
    }
    TunnelConfig account;
    if (VEXATunnelConfigGet(&account) < 0) {
        return Fail("start: cannot read the stored tunnel account");
    }
    const Check check = CheckAccount(account);
    if (check.verdict != Verdict::Accepted) {
        return Fail("start refused: " + check.message);
    }
    std::string gateway;
    const bool defaultRoute =
        vexa_platform::ReadKeyValue(kKeyFile, kGatewayKey, gateway) && gateway == "yes";
    const std::string username = account.anonymous != 0 ? "" : account.username;
    const in6_addr address = DemoAddress(username);

    // Configured before the holder exists: a step that fails closes the only descriptor, and
    // the device goes with it.
    const int tun = CreateTun(kTunnelInterface, why);
    if (tun < 0) {
        return Fail("start: " + why);
    }
    if (!ConfigureTun(kTunnelInterface, address, kDemoPrefixLength, defaultRoute, why)) {
        close(tun);
        return Fail("start: " + why);
    }
    if (!StartHolder(tun, why)) {
        return Fail("start: " + why);
    }
    printf("vexatunnel: %s connected as %s/%u%s\n", check.message.c_str(),
           AddressText(address).c_str(), kDemoPrefixLength,
           defaultRoute ? ", the default IPv6 route" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "start") == 0) {
        return Start();
    }
    if (argc == 2 && strcmp(argv[1], "stop") == 0) {
        return Stop();
    }
    fprintf(stderr, "usage: %s start|stop\n", argc > 0 ? argv[0] : "vexa-demo-tunnel");
    return kUsage;
}
