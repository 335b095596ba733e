// The steps of the host's start that need the rights it was started with, in their order.
// Each returns false with error set when the host can't start. Once they are done, the process
// that serves the network holds no write access to the root and can't read the stored settings;
// the launcher, forked before any thread, keeps the rights that the modules need.
#pragma once

#include <string>

#include "start/host_parts.h"

// Every step below, in order.
bool TakePrivilegedSteps(HostParts& host, std::string& error);

bool PlanListeners(HostParts& host, std::string& error);
bool PrepareUserAndRoot(HostParts& host, std::string& error);
bool ForkLauncher(HostParts& host, std::string& error);
bool ReadToken(HostParts& host, std::string& error);
bool SetUpTlsFiles(HostParts& host, std::string& error);
bool StartModuleProcesses(HostParts& host, std::string& error);
bool OpenListeners(HostParts& host, std::string& error);
bool DropRights(HostParts& host, std::string& error);
