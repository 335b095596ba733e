// Test double of the web API framework and the platform. The test program defines every function
// the module calls, so the module's calls land here: each is recorded in order with its
// arguments, and returns a scripted result.
#pragma once

#include <json/value.h>
#include <vexa/tunnel.h>

#include <string>
#include <vector>

namespace testdouble {

struct LogLine {
    int priority;
    std::string format;
    std::string file;      // first argument
    int line;              // second argument
    std::string argument;  // third argument, when the format has one
};

// A scripted result of a call that a request may make more than once: the first call's, and
// that of every later call (the same, unless given).
struct CallResult {
    // Not explicit: a plain int scripts every call alike.
    CallResult(int result = 0) : first(result), later(result) {}
    CallResult(int firstResult, int laterResult) : first(firstResult), later(laterResult) {}
    int first;
    int later;
};

struct Script {
    int gatewayResult = 0;
    Json::Value gatewayList;  // what the gateway query hands back
    int configGetResult = 0;
    TunnelConfig stored{};  // what the store read fills in
    int ipResult = 0;
    std::string ipAddr;  // written over the record from addr on, so it may run past addr's end
    CallResult configSetResult;
    CallResult keyResult;
    CallResult stopResult;
    CallResult startResult;
    std::string throwIn;  // name of a call that throws std::runtime_error after being recorded
};

struct Recorder {
    Script script;
    std::vector<std::string> calls;     // e.g. "VLIBServiceStop(vexatunnel, 0)"
    std::vector<TunnelConfig> written;  // each record handed to VEXATunnelConfigSet
    std::vector<LogLine> logs;
};

// The one recorder; a test resets it by assigning a new one.
Recorder& Platform();

// A record with the given fields, zeros everywhere else.
TunnelConfig Record(int anonymous, const std::string& isp, const std::string& username,
                    const std::string& password);

// How a record appears in the call list: "{anonymous=0, isp=..., username=..., password=...}".
std::string Describe(const TunnelConfig& config);

std::string Compact(const Json::Value& value);

}  // namespace testdouble
