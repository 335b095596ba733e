// The folder that stands for the appliance's root: every file of the platform lives under it.
#pragma once

#include <string>

namespace vexa_platform {

// $VEXA_ROOT, or "/" when unset or empty; never ends with '/' unless it is "/".
std::string RootFolder();

// An absolute appliance path as a path relative to the root ("/etc/x" gives "etc/x", "/" gives
// ""). False for a relative path or one with a "." or ".." part, which could leave the root.
bool BelowRoot(const std::string& appliancePath, std::string& relative);

// An appliance path placed under the root, as this machine names it (for reports, and for
// running a file found there).
std::string Placed(const std::string& appliancePath);

// Where the platform keeps its own files, as appliance paths.
extern const char kTunnelStorePath[];   // the tunnel configuration record
extern const char kServiceScriptDir[];  // executables that start and stop services
extern const char kServiceStateDir[];   // recorded state of each service
extern const char kGatewayListPath[];   // an operator's IPv6 gateway list

}  // namespace vexa_platform
