// A test with the real host running on its temporary root. TearDown checks a clean exit: no
// crash, and in sanitizer builds no report either.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

class RunningHostTest : public TempRootTest {
protected:
    // Starts the host with args, after stopping one that runs.
    void StartHost(const std::vector<std::string>& args = {}) {
        StopHost();
        host_ = std::make_unique<HostProcess>(root_, args);
        ASSERT_TRUE(host_->Started()) << host_->Log();
    }
    void StopHost() {
        if (host_) {
            EXPECT_EQ(host_->Stop(), 0) << host_->Log();
            host_.reset();
        }
    }
    void TearDown() override {
        StopHost();
        TempRootTest::TearDown();
    }
    // A POST of body to /webapi, as a client sends it on a kept-alive connection.
    std::string PostText(const std::string& body) const {
        return "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Sends a POST on a fresh connection without waiting for its answer; its socket.
    int Begin(const std::string& body) const {
        const int fd = Connect(host_->Port());
        SendAll(fd, PostText(body));
        return fd;
    }
    std::unique_ptr<HostProcess> host_;
};

// The host with the tunnel module and the misbehaving test module.
inline std::vector<std::string> WithFakeModule() {
    return {"--module", WEBAPI_MODULE, "--module", FAKE_MODULE};
}

// For tests that hold many connections from loopback, where all their clients have one address:
// the limit per client address out of the way.
inline std::vector<std::string> ManyConnectionsPerClient() {
    return {"--max-connections-per-client", "100000"};
}
