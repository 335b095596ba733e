/*
 * Runs test code in forked processes and brings its answer back as text through a pipe.
 * InNamespace uses two forks: the first child enters the namespaces, the second runs the body, and
 * both can write to the same pipe. WhyNoTunNamespace uses it to try out a real TUN device, while
 * InChild is the plain variant with one fork and a time limit. In each, the parent closes its
 * write end, reads to the end, and only then waits for the child.
 */
#include "in_namespace.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool WriteProcFile(const std::string& path, const std::string& content) {
    std::ofstream file(path);
    file << content;
    // The kernel accepts or refuses the content at the write, which the stream would otherwise put
    // off until after the result is taken.
    file.flush();
    return static_cast<bool>(file);
}

// Enters the namespaces; "" or why not.
std::string Unshare(uid_t uid, gid_t gid) {
    // CLONE_NEWPID moves only later children into the new PID namespace, not the caller, which is
    // why InNamespace forks again.
    int flags = CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS;
    if (uid != 0) {
        flags |= CLONE_NEWUSER;
    }
    if (unshare(flags) != 0) {
        return std::string("unshare: ") + strerror(errno);
    }
    // The order matters: without privileges, gid_map can be written only after setgroups is
    // denied. For user 1000 the map reads "0 1000 1", so that one user appears as root inside.
    if (uid != 0 && !(WriteProcFile("/proc/self/setgroups", "deny") &&
                      WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        return "cannot map this user into the user namespace";
    }
    return "";
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::string InNamespace(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return "namespace: pipe failed";
    }
    // Read before unshare, since in a new user namespace without a map these calls no longer
    // return the real IDs.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        std::string answer = Unshare(uid, gid);
        if (!answer.empty()) {
            answer = "namespace: " + answer;
        } else {
            const pid_t first = fork();  // the first process of the new PID namespace
            // Mounts are made private first, so that the new /proc doesn't spread to the mount
            // namespace outside.
            if (first == 0) {
                // A /proc of this PID namespace, in a mount namespace of its own: what reads
                // /proc by process ID (the leak checker at exit) finds its own processes.
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
                        0) {
                    answer = std::string("namespace: cannot mount /proc: ") + strerror(errno);
                } else {
                    // The loopback device of a new network namespace starts down.
                    std::system("ip link set lo up");
                    answer = body();
                }
                (void)!write(pipeEnds[1], answer.data(), answer.size());
                // _exit skips the exit handlers and static destructors inherited from the test
                // program.
                _exit(0);
            }
            int status = 0;
            waitpid(first, &status, 0);
            // After a normal exit the answer here stays empty, so the write below adds nothing to
            // what the first process sent.
            if (!WIFEXITED(status)) {
                answer = "namespace: the test's process ended by a signal";
            }
        }
        (void)!write(pipeEnds[1], answer.data(), answer.size());
        _exit(0);
    }
    // While this copy is open, the read below would never see the end of the pipe.
    close(pipeEnds[1]);
    // Read before waiting: a child whose answer overfills the pipe blocks in write until someone
    // reads.
    const std::string answer = ReadAll(pipeEnds[0]);
    close(pipeEnds[0]);
    waitpid(pid, nullptr, 0);
    return answer;
}

std::string WhyNoTunNamespace() {
    if (std::getenv("VEXA_EMULATED") != nullptr) {
        return "user-mode emulation has no network namespaces";
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
        return "needs iproute2's ip";
    }
    // Only creating a device shows whether the kernel and the permissions allow it; the device is
    // gone once its descriptor closes.
    const std::string probe = InNamespace([] {
        const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return std::string("cannot open /dev/net/tun: ") + strerror(errno);
        }
        ifreq request{};
        strncpy(request.ifr_name, "probe0", IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        const bool made = ioctl(fd, TUNSETIFF, &request) == 0;
        // Built before close, which may change errno.
        const std::string why = made ? "" : std::string("TUNSETIFF: ") + strerror(errno);
        close(fd);
        return why;
    });
    return probe.empty() ? "" : "needs root, or /dev/net/tun open to all users: " + probe;
}

// The body must not leave a process running that inherited the pipe, because the read ends only
// when the last write end is closed.
std::string InChild(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        alarm(20);  // a hang ends the child, and fails the test
        const std::string answer = body();
        (void)!write(pipeEnds[1], answer.data(), answer.size());
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A body cut off by the alarm has written nothing yet, so the result is just the note about
    // the signal.
    return WIFEXITED(status) ? answer : answer + " (child ended by a signal)";
}
