// Fixture for tests that drive the loaded module against the test double.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexa/webapi.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "platform_double.h"

using Calls = std::vector<std::string>;

// Joins lists of expected calls.
Calls Join(std::initializer_list<Calls> parts);

// The calls of reading the state when every read succeeds.
extern const Calls kReadState;

// The calls of taking in a "set" request that carries params.
Calls IntakeCalls(const Json::Value& params);

// Log formats, exactly as the module writes them.
extern const char kLogGatewayList[];
extern const char kLogGatewayInfo[];
extern const char kLogTunnelInfo[];
extern const char kLogAddress[];
extern const char kLogStop[];
extern const char kLogWriteConfig[];
extern const char kLogSetKey[];
extern const char kLogStart[];
extern const char kLogRestoreConfig[];
extern const char kLogRestoreKey[];
extern const char kLogRestart[];

// "syslog(3, <format>)" as the double records a log line.
std::string Logged(const char* format);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;

    testdouble::Script& Script() { return testdouble::Platform().script; }
    const Calls& Recorded() const { return testdouble::Platform().calls; }
    const std::vector<TunnelConfig>& Written() const { return testdouble::Platform().written; }

    // Runs the module's "get" or "set" on a new request carrying params.
    void Get(const Json::Value& params = Json::Value(Json::objectValue));
    void Set(const Json::Value& params = Json::Value(Json::objectValue));

    // Every log line was written at LOG_ERR with the source file's name and the line of the
    // statement that logs it.
    void ExpectLogLinesPointAtTheirStatements() const;
};
