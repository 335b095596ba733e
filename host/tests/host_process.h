// The real webapi-host process, started on a free loopback port with the stand-in platform in a
// temporary root, and an HTTP client for it.
#pragma once

#include <httplib.h>
#include <json/value.h>
#include <sys/types.h>

#include <string>
#include <vector>

class HostProcess {
public:
    // Starts webapi-host with args (and --listen 127.0.0.1:0 unless args has --listen) and
    // waits for it to listen. Started() tells whether it did.
    HostProcess(const std::string& root, std::vector<std::string> args = {});
    ~HostProcess();

    bool Started() const { return port_ > 0; }
    int Port() const { return port_; }
    // Stops it with SIGTERM and returns its exit status, or -1 when it didn't exit in time.
    int Stop();
    // Waits for a host that exits by itself (as one that refuses to start) and returns its
    // exit status.
    int Wait();
    // What it wrote to standard error so far.
    std::string Log() const;

    struct Answer {
        int status = 0;  // HTTP status, 0 when no answer came
        Json::Value body;
    };
    Answer Post(const std::string& body, const httplib::Headers& headers = {}) const;
    Answer Get(const std::string& pathAndQuery, const httplib::Headers& headers = {}) const;
    // A call of the IPv6 tunnel API over POST.
    Answer Call(const std::string& method,
                const Json::Value& params = Json::Value(Json::objectValue),
                const httplib::Headers& headers = {}) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logPath_;
    int status_ = -1;
};

std::string Compact(const Json::Value& value);
