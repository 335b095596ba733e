// A fresh appliance root in a temporary folder, set as VEXA_ROOT for the test.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>

#include <string>

// Parameters of a "set": the tunnel on or off, the account's user name (password "pw"), the
// default-gateway choice.
Json::Value SetParams(bool enable, const char* username, bool defaultGateway);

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
    // What the platform holds of the tunnel: "<stored user name> | <key file> | <service state>".
    std::string TunnelState() const;

    std::string root_;
};
