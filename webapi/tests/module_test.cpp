/*
 * Builds the expected call lists and runs the module's handlers against the shared recorder. A
 * test fills the script, calls Get() or Set(), which pass a new request and response to the loaded
 * handler, and then compares the recorded calls with lists joined from the pieces here. The script
 * and the records live in one recorder for the whole program, so SetUp() has to come before each
 * such round.
 */
#include "module_test.h"

#include <fstream>

const char kLogGatewayList[] = "%s:%d Failed to GetGatewayListData";
const char kLogGatewayInfo[] = "%s:%d Failed to get gateway info";
const char kLogTunnelInfo[] = "%s:%d Failed to get ipv6 tunnel info";
const char kLogAddress[] = "%s:%d Failed to get ipv6 (tun)";
const char kLogStop[] = "%s:%d Failed to stop tunnel service";
const char kLogWriteConfig[] = "%s:%d Failed to write tunnel config";
const char kLogSetKey[] = "%s:%d Failed to set tunnel key: %s";
const char kLogStart[] = "%s:%d Failed to start tunnel service";
const char kLogRestoreConfig[] = "%s:%d Failed to restore tunnel config";
const char kLogRestoreKey[] = "%s:%d Failed to restore tunnel key: %s";
const char kLogRestart[] = "%s:%d Failed to restart tunnel service";

const Calls kReadState = {
    "NetClient()",
    "GetGatewayListData({\"type\":\"GTYPE_V6\"}, null)",
    "~NetClient()",
    "VEXATunnelConfigGet(zeroed)",
    "VEXALnxV6IPGet(tun, zeroed, 1)",
};

Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Calls IntakeCalls(const Json::Value& params) {
    Calls calls;
    // The order of the names is part of the expectation. A request with just tunnel_username gives
    // seven calls: six HasParam and, right after its own HasParam, one GetParam.
    for (const char* name : {"tunnel_enable", "is_default_gateway", "tunnel_auth",
                             "tunnel_username", "tunnel_password", "tunnel_isp"}) {
        calls.push_back(std::string("HasParam(") + name + ")");
        if (params.isMember(name)) {
            calls.push_back(std::string("GetParam(") + name + ", null)");
        }
    }
    return calls;
}

std::string Logged(const char* format) {
    return std::string("syslog(3, ") + format + ")";
}

void ModuleTest::SetUp() {
    testdouble::Platform() = testdouble::Recorder();
}

void ModuleTest::Get(const Json::Value& params) {
    VEXA::APIRequest request(params);
    VEXA::APIResponse response;
    Module().get(&request, &response);
}

void ModuleTest::Set(const Json::Value& params) {
    VEXA::APIRequest request(params);
    VEXA::APIResponse response;
    Module().set(&request, &response);
}

void ModuleTest::ExpectLogLinesPointAtTheirStatements() const {
    std::vector<std::string> source;
    std::ifstream file(MODULE_SOURCE);
    for (std::string line; std::getline(file, line);) {
        source.push_back(line);
    }
    ASSERT_FALSE(source.empty()) << "cannot read " << MODULE_SOURCE;
    for (const testdouble::LogLine& log : testdouble::Platform().logs) {
        EXPECT_EQ(log.priority, 3) << log.format;
        EXPECT_EQ(log.file, "ipv6tunnel.cpp") << log.format;
        // A format without the leading file and line leaves log.line at 0. This check and the next
        // keep the index log.line - 1 inside the source, whose lines count from 1.
        ASSERT_GT(log.line, 0) << log.format;
        ASSERT_LE(static_cast<size_t>(log.line), source.size()) << log.format;
        // The logging statement may wrap, so look at its line and the next.
        const std::string statement =
            source[log.line - 1] +
            (static_cast<size_t>(log.line) < source.size() ? source[log.line] : "");
        // The quotes around the format make the whole literal match, not a part of a longer one.
        EXPECT_NE(statement.find(std::string("\"") + log.format + "\""), std::string::npos)
            << "line " << log.line << " does not log " << log.format;
    }
}
