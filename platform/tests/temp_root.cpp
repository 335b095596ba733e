#include "temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

void TempRootTest::SetUp() {
    char pattern[] = "/tmp/vexa-root-XXXXXX";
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
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string TempRootTest::ReadFile(const std::string& appliancePath) const {
    std::ifstream file(At(appliancePath), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool TempRootTest::Exists(const std::string& appliancePath) const {
    struct stat info;
    return lstat(At(appliancePath).c_str(), &info) == 0;
}

void TempRootTest::ServiceScript(const std::string& name, const std::string& body) const {
    WriteFile("/etc/vexa/services/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}
