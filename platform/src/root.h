// The folder that stands for the appliance's root: every file of the platform lives under it.
#pragma once

#include <string>

namespace vexa_platform {

// $VEXA_ROOT, or "/" when unset or empty; never ends with '/' unless it is "/".
std::string RootFolder();

// An absolute appliance path placed under the root. False for a relative path or one with a
// "." or ".." component, which could leave the root.
bool UnderRoot(const std::string& absolutePath, std::string& placed);

// Where the platform keeps its own files, as appliance paths.
extern const char kTunnelStorePath[];   // the tunnel configuration record
extern const char kServiceScriptDir[];  // executables that start and stop services
extern const char kServiceStateDir[];   // recorded state of each service
extern const char kGatewayListPath[];   // an operator's IPv6 gateway list

}  // namespace vexa_platform
