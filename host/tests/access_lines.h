// The access lines in the real host's standard error, field by field.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class HostProcess;

struct AccessEntry {
    std::string time;  // RFC 3339, UTC, milliseconds
    std::string client;
    std::string listener;
    std::string method;
    std::string target;
    std::string status;  // a number, or "aborted"
    long bytes = -1;
    double ms = -1;
    std::string note;
    std::string line;  // the whole line, for messages
};

// Every line of log that is an access line ("webapi-host: <RFC 3339 time> ..."), in order. A
// line that begins so but doesn't have every field is returned with status "malformed".
std::vector<AccessEntry> AccessEntries(const std::string& log);

// The first entry with this method, target, status and note, or nullptr.
const AccessEntry* FindEntry(const std::vector<AccessEntry>& entries, const std::string& method,
                             const std::string& target, const std::string& status,
                             const std::string& note);

// The host writes an access line once the answer is sent, so a client may see the answer first:
// waits up to wait for an entry with this method, target, status and note to be in its log.
std::optional<AccessEntry> AwaitEntry(const HostProcess& host, const std::string& method,
                                      const std::string& target, const std::string& status,
                                      const std::string& note,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5));

// Access lines are written in batches, at the latest 100 ms after each: waits up to wait for
// count entries of status to be in the host's log, and returns how many there are then.
size_t AwaitStatusCount(const HostProcess& host, const std::string& status, size_t count,
                        std::chrono::milliseconds wait = std::chrono::seconds(2));
