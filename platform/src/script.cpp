#include "script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "root.h"

namespace vexa_platform {
namespace {

constexpr std::chrono::seconds kScriptTimeLimit{5};
constexpr int kPollMilliseconds = 5;
constexpr size_t kKeptOutput = 4096;
constexpr char kScriptPathVariable[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Output {
    std::string kept;  // the first kKeptOutput bytes
    size_t total = 0;
    bool ended = false;  // every writer has closed the pipe
};

// Reads what the pipe holds now.
void Drain(int fd, Output& output) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            const size_t room = kKeptOutput - output.kept.size();
            output.kept.append(buffer, std::min(room, static_cast<size_t>(n)));
            output.total += static_cast<size_t>(n);
        } else if (n == 0) {
            output.ended = true;
            return;
        } else if (errno != EINTR) {
            return;  // EAGAIN: nothing more for now
        }
    }
}

std::string Describe(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "killed by signal " +
               (name != nullptr ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
    }
    return "wait status " + std::to_string(status);
}

// The output as one line: printable ASCII as it is, everything else escaped.
std::string Escaped(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (byte >= 0x20 && byte < 0x7f) {
            line += c;
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", byte);
            line += escape;
        }
    }
    return line;
}

void LogRun(bool succeeded, const std::string& run, const std::string& outcome,
            const Output& output) {
    std::string line = run + ": " + outcome;
    if (output.total > 0) {
        line += ", output \"" + Escaped(output.kept) + "\"";
    }
    if (output.total > output.kept.size()) {
        line +=
            " and " + std::to_string(output.total - output.kept.size()) + " more bytes, discarded";
    }
    syslog(succeeded ? LOG_INFO : LOG_ERR, "vexa-platform: %s", line.c_str());
}

// Starts path with the clean process described in script.h; -1 when it can't.
pid_t Spawn(const std::string& path, const char* action, int outputEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputEnd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string root = "VEXA_ROOT=" + RootFolder();
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(action), nullptr};
    char* const environment[] = {const_cast<char*>(kScriptPathVariable),
                                 const_cast<char*>(root.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        Report("cannot run %s %s: %s", path.c_str(), action, strerror(spawned));
        return -1;
    }
    return pid;
}

}  // namespace

bool RunScript(const std::string& path, const char* action) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        Report("cannot make the output pipe for %s %s: %s", path.c_str(), action, strerror(errno));
        return false;
    }
    const Fd readEnd(pipeEnds[0]);
    Fd writeEnd(pipeEnds[1]);
    fcntl(readEnd.Get(), F_SETFL, fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);
    const pid_t pid = Spawn(path, action, writeEnd.Get());
    writeEnd = Fd();
    if (pid < 0) {
        return false;
    }

    const std::string run = path + " " + action;
    const auto deadline = std::chrono::steady_clock::now() + kScriptTimeLimit;
    Output output;
    int status = 0;
    for (;;) {
        pollfd ready{readEnd.Get(), POLLIN, 0};
        poll(output.ended ? nullptr : &ready, output.ended ? 0 : 1, kPollMilliseconds);
        Drain(readEnd.Get(), output);
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            Drain(readEnd.Get(), output);
            break;
        }
        if (done < 0 && errno != EINTR) {
            Report("cannot wait for %s: %s", run.c_str(), strerror(errno));
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            Drain(readEnd.Get(), output);
            LogRun(false, run,
                   "did not finish within " + std::to_string(kScriptTimeLimit.count()) +
                       " s; killed with its process group",
                   output);
            return false;
        }
    }
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    LogRun(succeeded, run, Describe(status), output);
    return succeeded;
}

}  // namespace vexa_platform
