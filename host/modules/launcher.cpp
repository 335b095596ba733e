#include "modules/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "modules/descriptor_passing.h"
#include "service/log.h"

namespace {

// The launcher's descriptors once it runs: its socket, then those it keeps.
constexpr int kLauncherSocket = 3;
constexpr char kLauncherName[] = "webapi-launch";
constexpr char kModuleName[] = "webapi-module";

struct Started {
    int32_t pid = -1;
    int32_t error = 0;  // errno of a fork or socketpair that failed
};

// Ends this process with its parent, and at once when the parent is gone already.
void EndWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
}

// In the launcher: a module's process, forked; the host's end of its socket goes back to the
// host.
void StartModule(const Launcher::Serve& serve, uint32_t module) {
    int pair[2];
    Started started;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        started.error = errno;
        SendWithDescriptor(kLauncherSocket, &started, sizeof started, -1);
        return;
    }
    const pid_t launcher = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Its socket alone, as descriptor kLauncherSocket: not the launcher's, nor the lock.
        if (dup2(pair[1], kLauncherSocket) < 0 || close_range(kLauncherSocket + 1, ~0u, 0) != 0) {
            _exit(1);
        }
        EndWithParent(launcher);
        // The platform waits for the service scripts it starts.
        signal(SIGCHLD, SIG_DFL);
        prctl(PR_SET_NAME, kModuleName);
        serve(kLauncherSocket, module);
        _exit(1);
    }
    close(pair[1]);
    started.pid = child;
    started.error = child < 0 ? errno : 0;
    SendWithDescriptor(kLauncherSocket, &started, sizeof started, child < 0 ? -1 : pair[0]);
    close(pair[0]);
}

[[noreturn]] void RunLauncher(const Launcher::Serve& serve, pid_t host) {
    EndWithParent(host);
    prctl(PR_SET_NAME, kLauncherName);
    // Its module processes form its group, which it ends with itself.
    setpgid(0, 0);
    // Ended module processes are reaped by the kernel: nothing here waits for them.
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        uint32_t module = 0;
        const ssize_t got = recv(kLauncherSocket, &module, sizeof module, MSG_WAITALL);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof module)) {
            break;  // the host is gone, or has stopped
        }
        StartModule(serve, module);
    }
    kill(0, SIGKILL);
    _exit(0);
}

// In the launcher: its socket as kLauncherSocket, the kept descriptors after it, every other
// closed. Their numbers change: the lock is held by the open file, whatever its number.
bool KeepOnly(int socket, const std::vector<int>& kept) {
    std::vector<int> moved{socket};
    moved.insert(moved.end(), kept.begin(), kept.end());
    // Above everything first, so that no move lands on one not moved yet.
    int high = 0;
    for (int fd : moved) {
        high = std::max(high, fd);
    }
    std::vector<int> copies;
    for (int fd : moved) {
        const int copy = fcntl(fd, F_DUPFD, high + 1);
        if (copy < 0) {
            return false;
        }
        copies.push_back(copy);
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        if (dup2(copies[i], kLauncherSocket + static_cast<int>(i)) < 0) {
            return false;
        }
    }
    return close_range(kLauncherSocket + static_cast<unsigned>(copies.size()), ~0u, 0) == 0;
}

}  // namespace

Launcher::~Launcher() {
    if (socket_ >= 0) {
        close(socket_);
    }
}

void Launcher::End(std::chrono::milliseconds wait) {
    if (socket_ >= 0) {
        close(socket_);  // on its end, the launcher kills its module processes and exits
        socket_ = -1;
    }
    if (pid_ <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
}

bool Launcher::Fork(Serve serve, const Preload& preload, const std::optional<ServiceUser>& user,
                    const std::vector<int>& kept, std::string& error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("cannot make the launcher's socket: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t host = getpid();
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot fork the launcher: ") + strerror(errno);
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (child == 0) {
        std::string failed;
        if (!KeepOnly(pair[1], kept)) {
            LogError("the launcher cannot start: %s", strerror(errno));
            _exit(1);
        }
        preload();
        if (user && !BecomeUser(*user, failed)) {
            LogError("the launcher cannot start: %s", failed.c_str());
            _exit(1);
        }
        RunLauncher(serve, host);
    }
    close(pair[1]);
    socket_ = pair[0];
    pid_ = child;
    return true;
}

bool Launcher::Start(size_t module, int& fd, pid_t& pid, std::string& error) {
    std::lock_guard<std::mutex> locked(lock_);
    const auto asked = static_cast<uint32_t>(module);
    Started started;
    if (send(socket_, &asked, sizeof asked, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof asked) ||
        !ReceiveWithDescriptor(socket_, &started, sizeof started, fd)) {
        error = "the launcher of module processes is gone";
        return false;
    }
    if (started.pid < 0 || fd < 0) {
        error = std::string("cannot start a module process: ") + strerror(started.error);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    pid = started.pid;
    return true;
}
