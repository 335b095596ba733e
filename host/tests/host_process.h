// The real webapi-host process, started on a free loopback port with the stand-in platform in a
// temporary root, and an HTTP client for it.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using Headers = std::vector<std::pair<std::string, std::string>>;

class HostProcess {
public:
    // Starts webapi-host with args (and --listen 127.0.0.1:0 unless args has --listen) and
    // waits for it to listen. Started() tells whether it did. wrapper: a command that the host
    // (with its emulator) is run under, as a network namespace of the test's own.
    HostProcess(const std::string& root, std::vector<std::string> args = {},
                std::vector<std::string> wrapper = {});
    ~HostProcess();

    bool Started() const { return port_ > 0; }
    // The URL of each listener, as printed at start ("http://127.0.0.1:PORT/").
    const std::vector<std::string>& Urls() const { return urls_; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // "Host: 127.0.0.1:PORT", as a client that reaches it sends.
    std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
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
        std::string text;                            // the body as it came
        std::map<std::string, std::string> headers;  // names in lower case
        // A header's value, "" when it is missing.
        std::string Header(const std::string& lowerName) const {
            const auto found = headers.find(lowerName);
            return found == headers.end() ? "" : found->second;
        }
    };
    // One request on a fresh connection. The Host header is HostHeader() unless headers give
    // one; the Content-Type is contentType when there is one.
    Answer Send(const std::string& method, const std::string& target, const std::string& body = "",
                const Headers& headers = {}, const std::string& contentType = "") const;
    Answer Post(const std::string& body, const Headers& headers = {}) const;
    Answer Get(const std::string& pathAndQuery, const Headers& headers = {}) const;
    // A call of the IPv6 tunnel API over POST.
    Answer Call(const std::string& method,
                const Json::Value& params = Json::Value(Json::objectValue),
                const Headers& headers = {}) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::vector<std::string> urls_;
    std::string logPath_;
    int status_ = -1;
};

std::string Compact(const Json::Value& value);

// A figure of /proc/PID/status in bytes ("VmRSS", "VmHWM"), or 0.
size_t MemoryOf(pid_t pid, const std::string& key);
