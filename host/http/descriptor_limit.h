// The connection limit against the descriptors that the process may hold: each connection holds
// one, beside those that the host needs for itself.
#pragma once

#include <string>
#include <vector>

#include "http/limits.h"
#include "http/listener_plan.h"

// At start, once the soft limit is raised: when the descriptor limit is below
// limits.maxConnections and what the host needs for itself, lowers maxConnections to fit and says
// so once on standard error, so that a full host still makes room for a new connection by
// closing one (rather than failing to accept it). What the host needs: the descriptors open now,
// the listeners of plans still to open, each I/O context's own (ioThreads and the accepting one),
// and a spare for the files, pipes and processes that calls and page reads open for a moment.
// False with error when not even one connection fits.
bool FitConnectionsToDescriptors(http_server::Limits& limits,
                                 const std::vector<ListenerPlan>& plans, unsigned ioThreads,
                                 std::string& error);
