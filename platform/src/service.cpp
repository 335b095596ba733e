// Service control. A service with an executable under the root's service folder is run with
// "start" or "stop"; any other service is simulated. Each start and stop is recorded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/service.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files.h"
#include "root.h"
#include "service_state.h"

extern char** environ;

namespace vexa_platform {
namespace {

constexpr std::chrono::seconds kScriptTimeLimit{5};
constexpr char kStarted[] = "started\n";
constexpr char kStopped[] = "stopped\n";

std::string Placed(const char* appliancePath) {
    std::string placed;
    UnderRoot(appliancePath, placed);
    return placed;
}

// Runs script with one argument, without a shell, in its own process group. True when it exits
// with 0 within the time limit; on the limit the whole group is killed.
bool RunScript(const std::string& script, const char* action) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    char* const argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(action), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, script.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        Report("cannot run %s %s: %s", script.c_str(), action, strerror(spawned));
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + kScriptTimeLimit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            Report("cannot wait for %s %s: %s", script.c_str(), action, strerror(errno));
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            Report("%s %s did not finish within %lld s", script.c_str(), action,
                   static_cast<long long>(kScriptTimeLimit.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Report("%s %s failed (status %d)", script.c_str(), action, status);
        return false;
    }
    return true;
}

int Control(const char* name, const char* action, bool starting) {
    if (!IsServiceName(name)) {
        Report("refused service name");
        return -1;
    }
    Folder states(Placed(kServiceStateDir), true);
    if (!states.IsOpen() || !states.Lock()) {
        return -1;
    }
    const std::string script = Placed(kServiceScriptDir) + "/" + name;
    struct stat info;
    const bool hasScript = stat(script.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                           access(script.c_str(), X_OK) == 0;
    const bool succeeded = !hasScript || RunScript(script, action);

    // A failed start leaves the service off; a failed stop leaves the record as it was.
    if (succeeded || starting) {
        const bool started = succeeded && starting;
        if (!states.ReplaceFile(name, started ? kStarted : kStopped, 0644)) {
            return -1;
        }
    }
    return succeeded ? 0 : -1;
}

}  // namespace

bool IsServiceName(const char* name) {
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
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
    std::string state;
    return ReadFile(Placed(kServiceStateDir) + "/" + name, state, 64) == FileRead::Ok &&
           state == kStarted;
}

}  // namespace vexa_platform

extern "C" int VLIBServiceStart(const char* name, int /*flags*/) {
    return vexa_platform::Control(name, "start", true);
}

extern "C" int VLIBServiceStop(const char* name, int /*flags*/) {
    return vexa_platform::Control(name, "stop", false);
}
