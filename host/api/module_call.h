// A call run in its module's process: the handler called with the parameters, and its answer
// rendered there whole (status, JSON text, outcome, and a log line when it failed), so that the
// host only wraps it. What a handler throws is told in the log only.
#pragma once

#include <vexa/webapi.h>

#include <string>

#include "modules/frames.h"

// Runs handler on params (compact JSON text of an object) for api and method, as the answer to
// the call numbered id.
frames::Answer RunModuleCall(APIHandler handler, const std::string& api, const std::string& method,
                             uint64_t id, const std::string& params);

// The bodies of the answers that the host gives itself, which carry the HTTP status as their
// code, and a message.
std::string HostErrorBody(unsigned status, const std::string& message);
