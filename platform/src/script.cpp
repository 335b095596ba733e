#include "script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "root.h"

namespace vexa_platform {
namespace {

// From host/www/time-limits.json, which the settings page reads too.
constexpr std::chrono::seconds kScriptTimeLimit{VEXA_SCRIPT_SECONDS};
constexpr int kPollMilliseconds = 5;
constexpr size_t kKeptOutput = 4096;
// The exit status of a script that could not be executed.
constexpr int kCannotRun = 127;
// Closed one by one where close_range is missing.
constexpr uint64_t kMostDescriptors = 1 << 16;
// Reads of the pipe between two looks at the clock, so that a script that never stops writing
// still meets its time limit.
constexpr int kReadsAtOnce = 8;
constexpr char kScriptPathVariable[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Closes every descriptor above fd, with system calls only.
void CloseAbove(int fd) {
    if (syscall(SYS_close_range, fd + 1, ~0U, 0) == 0) {
        return;
    }
    uint64_t limit[2] = {kMostDescriptors, kMostDescriptors};  // soft and hard, as prlimit64 has
    syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, limit);
    const uint64_t end = std::min<uint64_t>(limit[0], kMostDescriptors);
    for (uint64_t next = static_cast<uint64_t>(fd) + 1; next < end; ++next) {
        close(static_cast<int>(next));
    }
}

struct Output {
    std::string kept;  // the first kKeptOutput bytes
    size_t total = 0;
    bool ended = false;  // every writer has closed the pipe
};

// Reads what the pipe holds now, up to kReadsAtOnce reads.
void Drain(int fd, Output& output) {
    char buffer[16384];
    for (int reads = 0; reads < kReadsAtOnce; ++reads) {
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

// In the new process, before exec: only system calls, since another thread of the caller may
// have held any lock of the C library at the fork. A zeroed kernel sigaction is SIG_DFL with no
// flags and an empty mask; it also resets the C library's internal signals, which its own
// sigaction refuses to touch and posix_spawn leaves ignored.
[[noreturn]] void BecomeScript(const char* path, char* const argv[], char* const environment[],
                               int outputEnd) {
    constexpr int kSignals = 64;
    constexpr size_t kKernelSigsetSize = kSignals / 8;
    const unsigned long defaultAction[8] = {};
    const uint64_t emptySet = 0;
    for (int signal = 1; signal <= kSignals; ++signal) {
        syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, kKernelSigsetSize);
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptySet, nullptr, kKernelSigsetSize);
    // The pipe may have got a standard descriptor's number when the caller had closed one.
    const int output = fcntl(outputEnd, F_DUPFD, STDERR_FILENO + 1);
    const int input = open("/dev/null", O_RDONLY);
    const bool ready = setpgid(0, 0) == 0 && output >= 0 && input >= 0 &&
                       (input == STDIN_FILENO || dup2(input, STDIN_FILENO) == STDIN_FILENO) &&
                       dup2(output, STDOUT_FILENO) == STDOUT_FILENO &&
                       dup2(output, STDERR_FILENO) == STDERR_FILENO;
    if (ready) {
        CloseAbove(STDERR_FILENO);
        execve(path, argv, environment);
    }
    _exit(kCannotRun);
}

// Starts path as described in script.h; -1 when it can't.
pid_t Spawn(const std::string& path, const char* action, int outputEnd) {
    const std::string root = "VEXA_ROOT=" + RootFolder();
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(action), nullptr};
    char* const environment[] = {const_cast<char*>(kScriptPathVariable),
                                 const_cast<char*>(root.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeScript(path.c_str(), argv, environment, outputEnd);
    }
    if (pid < 0) {
        Report("cannot run %s %s: %s", path.c_str(), action, strerror(errno));
        return -1;
    }
    // Also here, so that killing the group can't race the child's own setpgid.
    setpgid(pid, pid);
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
