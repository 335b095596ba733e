/*
 * Gives each test a private folder that stands for the appliance's file system, and helpers that
 * plant and read files in it. SetUp must run first, since it sets both root_, which the helpers
 * prefix to their paths, and VEXA_ROOT, which points the code under test at the same folder.
 * TearDown undoes both, so a test may call the pair again to start afresh.
 */
#include "temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

void TempRootTest::SetUp() {
    char pattern[] = "/tmp/vexa-root-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so root_ can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("VEXA_ROOT", root_.c_str(), 1);
}

void TempRootTest::TearDown() {
    unsetenv("VEXA_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TempRootTest::WriteFile(const std::string& appliancePath, const std::string& content,
                             int mode) const {
    const std::filesystem::path path = At(appliancePath);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // The stream is a temporary, closed by now, so the content is written out. chmod sets the
    // exact mode whatever the umask, also on a file that already existed.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string TempRootTest::ReadFile(const std::string& appliancePath) const {
    // A missing file reads as "", the same as an empty one; Exists tells them apart.
    std::ifstream file(At(appliancePath), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool TempRootTest::Exists(const std::string& appliancePath) const {
    struct stat info;
    // lstat doesn't follow links, so a dangling link counts as existing.
    return lstat(At(appliancePath).c_str(), &info) == 0;
}

void TempRootTest::ServiceScript(const std::string& name, const std::string& body) const {
    WriteFile("/etc/vexa/services/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string TempRootTest::TunnelState() const {
    const std::string store = ReadFile("/etc/vexa/ipv6tunnel.conf");
    // A record is 545 bytes with the user name at offset 257, read up to its zero byte; a missing
    // store or one of another size gives "?".
    const std::string username = store.size() == 545 ? std::string(store.c_str() + 257) : "?";
    return username + " | " + ReadFile("/tmp/ipv6tunnel_info") + " | " +
           ReadFile("/run/vexa/services/vexatunnel");
}

Json::Value SetParams(bool enable, const char* username, bool defaultGateway) {
    Json::Value params(Json::objectValue);
    params["tunnel_enable"] = enable;
    params["is_default_gateway"] = defaultGateway;
    params["tunnel_username"] = username;
    params["tunnel_password"] = "pw";
    return params;
}
