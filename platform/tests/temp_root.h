// A fresh appliance root in a temporary folder, set as VEXA_ROOT for the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include <string>

class TempRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An appliance path placed under the root.
    std::string At(const std::string& appliancePath) const { return root_ + appliancePath; }

    void WriteFile(const std::string& appliancePath, const std::string& content,
                   int mode = 0644) const;
    std::string ReadFile(const std::string& appliancePath) const;
    bool Exists(const std::string& appliancePath) const;
    // An executable script at etc/vexa/services/<name> with the given shell body.
    void ServiceScript(const std::string& name, const std::string& body) const;

    std::string root_;
};
