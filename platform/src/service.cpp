// Service control. A service with an executable under the root's service folder is run with
// "start" or "stop"; a service without one is simulated. Each start and stop is recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <vexa/service.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file_cache.h"
#include "files.h"
#include "root.h"
#include "script.h"
#include "service_state.h"

namespace vexa_platform {
namespace {

constexpr char kStarted[] = "started\n";
constexpr char kStopped[] = "stopped\n";
constexpr mode_t kStateMode = 0644;
constexpr size_t kMaxStateSize = 64;

bool ParseState(const std::string& content, const std::string& /*shown*/, bool& started) {
    started = content == kStarted;
    return true;
}

FileCache<bool>& RecordedStates() {
    static FileCache<bool> states(kMaxStateSize, ParseState);
    return states;
}

enum class Script { Missing, Found, Refused };

// Whether the service has a script: a regular file with an execute bit, reached without a link.
// Anything else at its path is refused, with a report.
Script FindScript(const std::string& name) {
    const std::string appliancePath = std::string(kServiceScriptDir) + "/" + name;
    const std::string shown = Placed(appliancePath);
    std::string relative;
    BelowRoot(appliancePath, relative);
    const Fd root = OpenRoot(false);
    const Fd script = root.IsOpen() ? OpenBelow(root.Get(), relative, O_PATH | O_CLOEXEC) : Fd();
    if (!script.IsOpen()) {
        if (errno == ENOENT) {
            return Script::Missing;
        }
        if (errno == ELOOP) {
            Report("%s is not an executable file: a symbolic link on its way", shown.c_str());
        } else {
            Report("cannot open %s: %s", shown.c_str(), strerror(errno));
        }
        return Script::Refused;
    }
    struct stat info;
    if (fstat(script.Get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
        Report("%s is not an executable file", shown.c_str());
        return Script::Refused;
    }
    return Script::Found;
}

int Control(const char* name, const char* action, bool starting) {
    if (!IsServiceName(name)) {
        Report("refused service name");
        return -1;
    }
    const Folder states(kServiceStateDir, true);
    if (!states.IsOpen()) {
        return -1;
    }
    const FileLock lock(states, name);
    if (!lock.IsHeld()) {
        return -1;
    }
    const Script script = FindScript(name);
    if (script == Script::Refused) {
        return -1;
    }
    const bool succeeded = script == Script::Missing ||
                           RunScript(Placed(std::string(kServiceScriptDir) + "/" + name), action);

    // A failed start leaves the service off; a failed stop leaves the record as it was.
    if (succeeded || starting) {
        const bool started = succeeded && starting;
        if (!states.ReplaceFile(name, started ? kStarted : kStopped, kStateMode)) {
            return -1;
        }
    }
    return succeeded ? 0 : -1;
}

}  // namespace

bool IsServiceName(const char* name) {
    // A leading '.' is refused: those names are the platform's own lock and temporary files.
    if (name == nullptr || name[0] == '\0' || name[0] == '.') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '-' || *c == '_' || *c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

bool IsServiceStarted(const std::string& name) {
    std::shared_ptr<const bool> started;
    return RecordedStates().Get(std::string(kServiceStateDir) + "/" + name, started) ==
               FileRead::Ok &&
           *started;
}

}  // namespace vexa_platform

extern "C" int VLIBServiceStart(const char* name, int /*flags*/) {
    return vexa_platform::Control(name, "start", true);
}

extern "C" int VLIBServiceStop(const char* name, int /*flags*/) {
    return vexa_platform::Control(name, "stop", false);
}
