// The fixed state that the do-nothing platform of the benchmarks answers with.
#pragma once

#include <json/value.h>
#include <vexa/tunnel.h>

namespace noop {
const TunnelConfig& Stored();
const Json::Value& GatewayList();
}  // namespace noop
