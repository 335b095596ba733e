// The recorded state of services, shared by service control and its readers.
#pragma once

#include <string>

namespace vexa_platform {

// Letters, digits, '-', '_' and '.', not empty and not "." or "..".
bool IsServiceName(const char* name);

// True from a successful start of the service until a successful stop.
bool IsServiceStarted(const std::string& name);

}  // namespace vexa_platform
