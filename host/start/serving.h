// The steps of the host once its rights are given up: it tells what it serves, takes its
// signals, serves until it is stopped, and ends. Returns the exit status.
#pragma once

#include "service/service_manager.h"
#include "service/signals.h"
#include "start/host_parts.h"

int Serve(HostParts& host, ServiceManager& manager, Signals& signals);
