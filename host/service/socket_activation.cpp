/*
 * Turns the LISTEN_ variables into a list of descriptors with their names. TakeActivatedSockets
 * copies the variables, removes them from the environment, and only then judges them: first the
 * process ID, then the count, then the number of names, and last each descriptor. A second call in
 * the same process therefore finds nothing and returns an empty list.
 */
#include "service/socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr char kPidVariable[] = "LISTEN_PID";
constexpr char kCountVariable[] = "LISTEN_FDS";
constexpr char kNamesVariable[] = "LISTEN_FDNAMES";
// More than a process would be handed; it bounds what a wrong value can make us touch.
constexpr long kMaxActivated = 1024;

// A decimal number of digits only; false for anything else or over limit.
bool ParseCount(const char* text, long limit, long& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + (*c - '0');
        // Checked after each digit, so a long text can't overflow value: with a limit of 1024,
        // "99999" is refused at its fourth digit.
        if (value > limit) {
            return false;
        }
    }
    return true;
}

// Keeps empty names, so that positions still match the descriptors: "a::b" gives "a", "" and "b".
// After the last colon find returns npos, and substr then takes the rest of the text.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        names.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            return names;
        }
        start = colon + 1;
    }
}

std::string Variable(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool TakeActivatedSockets(std::vector<ActivatedSocket>& sockets, std::string& error) {
    sockets.clear();
    const bool given = getenv(kPidVariable) != nullptr;
    // Copied into strings, because the pointers that getenv returns may not be used once the
    // variables are unset.
    const std::string pidText = Variable(kPidVariable);
    const std::string countText = Variable(kCountVariable);
    const std::string namesText = Variable(kNamesVariable);
    const bool named = getenv(kNamesVariable) != nullptr;
    unsetenv(kPidVariable);
    unsetenv(kCountVariable);
    unsetenv(kNamesVariable);
    long pid = 0;
    // Another process's ID is no error: the variables may have been inherited from a parent they
    // were meant for.
    if (!given || !ParseCount(pidText.c_str(), 1L << 30, pid) || pid != getpid()) {
        return true;  // not for this process
    }
    long count = 0;
    if (!ParseCount(countText.c_str(), kMaxActivated, count)) {
        error = std::string(kCountVariable) + " is not a number of sockets up to " +
                std::to_string(kMaxActivated) + ": \"" + countText + "\"";
        return false;
    }
    const std::vector<std::string> names =
        named ? SplitNames(namesText) : std::vector<std::string>();
    // Names belong to sockets by position alone, so a differing number would leave some socket
    // without a name or with a wrong one.
    if (named && names.size() != static_cast<size_t>(count)) {
        error = std::string(kNamesVariable) + " has " + std::to_string(names.size()) +
                " names for " + std::to_string(count) + " sockets";
        return false;
    }
    for (long i = 0; i < count; ++i) {
        // Descriptors follow one another: a count of 2 means 3 and 4. Setting the flag also shows
        // whether each is open; on failure, sockets still holds those before it.
        const int fd = kFirstActivatedFd + static_cast<int>(i);
        // Ours now: not to be inherited by service scripts.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            error = "socket " + std::to_string(fd) + " of " + kCountVariable + " is not open";
            return false;
        }
        sockets.push_back({fd, named ? names[static_cast<size_t>(i)] : ""});
    }
    return true;
}
