/*
 * Runs programs as child processes and gathers what they print; Curl builds on that, and HeaderOf
 * cuts such output down to the answer's header in lower case. It also finds a free loopback port
 * and sets up network namespaces with iproute2's ip. WhyNoNamespaces tells beforehand whether
 * those can be made, and ready tells whether one was, as the constructor throws nothing when a
 * command fails.
 */
#include "commands.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

extern char** environ;

Ran RunCommand(std::vector<std::string> argv) {
    Ran ran;
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2
    // stay open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return ran;
    }
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the reading, or read would never see the end of the
    // output.
    close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
            ran.output.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        // Waited for only after the pipe is drained: a child with more output than the pipe holds
        // would block and never exit.
        waitpid(pid, &status, 0);
        // As in a shell, a death by signal is 128 plus its number: SIGKILL (9) gives 137.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    return ran;
}

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::string HeaderOf(const std::string& output) {
    // Without a blank line, find gives npos and the whole output is kept.
    std::string header = output.substr(0, output.find("\r\n\r\n"));
    for (char& letter : header) {
        letter = static_cast<char>(tolower(static_cast<unsigned char>(letter)));
    }
    return header;
}

Ran Curl(const std::vector<std::string>& wrapper, const std::string& url,
         const std::vector<std::string>& extra) {
    return RunCommand(
        Joined(wrapper, Joined({"curl", "-sS", "-i", "--max-time", "10"}, Joined(extra, {url}))));
}

// Port 0 lets the kernel choose. Nothing holds the port after the return, and 0 means failure.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::string WhyNoNamespaces() {
    if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
        return "needs root and iproute2's ip";
    }
    return "";
}

OwnNamespace::OwnNamespace(const std::string& address) {
    static std::atomic<int> count{0};
    name_ = "vexa-proc-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    // The commands are chained with &&, so the first failure leaves ready false.
    const std::string in = "ip -n " + name_ + " ";
    // Loopback is up too: the kernel routes to a local address through it.
    ready =
        std::system(("ip netns add " + name_ + " && " + in + "link set lo up && " + in +
                     "link add vexa0 type veth peer name vexa1 && " + in + "link set vexa0 up && " +
                     in + "link set vexa1 up && " + in + "addr add " + address + "/24 dev vexa0")
                        .c_str()) == 0;
}

OwnNamespace::~OwnNamespace() {
    // Errors are dropped, as the namespace may never have been made.
    std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str());
}
