// The demo tunnel's interface: a TUN device that lives while its descriptor is open, with an
// address and, when asked, the default IPv6 route through it.
#pragma once

#include <netinet/in.h>

#include <string>

namespace vexa_demo {

constexpr char kTunnelInterface[] = "tun";

// Makes the TUN device and returns its descriptor (-1 with why when it can't); the device goes
// away when the last copy of the descriptor is closed.
int CreateTun(const char* name, std::string& why);

// Sets the interface up, gives it the address and, with defaultRoute, adds the default IPv6
// route through it. False with why when a step fails.
bool ConfigureTun(const char* name, const in6_addr& address, unsigned prefixLength,
                  bool defaultRoute, std::string& why);

// True while an interface of that name exists in this network namespace.
bool InterfaceExists(const char* name);

}  // namespace vexa_demo
