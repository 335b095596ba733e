/*
 * Parses the host's log text into entries and lets tests wait for the ones they expect. Nothing is
 * kept between calls: the two waiting functions read and parse the whole log again about every 10
 * ms, until it holds what they want or the deadline has passed.
 */
#include "access_lines.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "host_process.h"

std::vector<AccessEntry> AccessEntries(const std::string& log) {
    static const std::regex kTime(R"(^webapi-host: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) )");
    // Only the note may hold spaces or be empty. The duration needs exactly one decimal: "200.4ms"
    // fits, "200ms" makes the line malformed.
    static const std::regex kFields(
        R"(^(\S+) (\S+) (\S+) (\S+) (\d{3}|aborted) (\d+) (\d+\.\d)ms (.*)$)");
    std::vector<AccessEntry> entries;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch time;
        if (!std::regex_search(line, time, kTime)) {
            continue;
        }
        AccessEntry entry;
        entry.line = line;
        entry.time = time[1];
        // A named copy, since the matches in fields point into it and are read below.
        const std::string rest = time.suffix();
        std::smatch fields;
        if (std::regex_match(rest, fields, kFields)) {
            entry.client = fields[1];
            entry.listener = fields[2];
            entry.method = fields[3];
            entry.target = fields[4];
            entry.status = fields[5];
            entry.bytes = std::stol(fields[6]);
            entry.ms = std::stod(fields[7]);
            entry.note = fields[8];
        } else {
            // Time and line stay set, bytes and ms stay -1.
            entry.status = "malformed";
        }
        entries.push_back(entry);
    }
    return entries;
}

const AccessEntry* FindEntry(const std::vector<AccessEntry>& entries, const std::string& method,
                             const std::string& target, const std::string& status,
                             const std::string& note) {
    for (const AccessEntry& entry : entries) {
        if (entry.method == method && entry.target == target && entry.status == status &&
            entry.note == note) {
            // Points into the caller's vector, so it is valid only while that vector lives
            // unchanged.
            return &entry;
        }
    }
    return nullptr;
}

std::optional<AccessEntry> AwaitEntry(const HostProcess& host, const std::string& method,
                                      const std::string& target, const std::string& status,
                                      const std::string& note, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::vector<AccessEntry> entries = AccessEntries(host.Log());
        if (const AccessEntry* found = FindEntry(entries, method, target, status, note)) {
            // Copied out, because entries ends with this round of the loop.
            return *found;
        }
        // Checked after the look, so even a wait of zero reads the log once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

size_t AwaitStatusCount(const HostProcess& host, const std::string& status, size_t count,
                        std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::vector<AccessEntry> entries = AccessEntries(host.Log());
        const auto seen = static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(),
                          [&status](const AccessEntry& entry) { return entry.status == status; }));
        // May be more than count, or fewer once time is up: callers must compare.
        if (seen >= count || std::chrono::steady_clock::now() >= deadline) {
            return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
