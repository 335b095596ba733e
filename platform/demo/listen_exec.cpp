// vexa-listen-exec HOST:PORT COMMAND [ARGUMENT...]
// Binds a listening TCP socket here, then runs the command with it as descriptor 3, as a
// socket unit hands one over: LISTEN_FDS=1 and LISTEN_PID set to this process, which the
// command replaces. So a program in a network namespace of its own can be reached from this one.
// HOST is a numeric address ([::1] for IPv6); PORT may be 0 for any free port, which is printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFirstHandedFd = 3;  // SD_LISTEN_FDS_START
constexpr int kBacklog = 128;
constexpr int kUsage = 2;
constexpr unsigned long kHighestPort = 65535;

int Fail(const std::string& message) {
    fprintf(stderr, "vexa-listen-exec: %s\n", message.c_str());
    return 1;
}

bool SplitAddress(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // A port of digits within 16 bits: getaddrinfo would take 99999 as 34463.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > kHighestPort) {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vexa-listen-exec HOST:PORT COMMAND [ARGUMENT...]\n");
        return kUsage;
    }
    std::string host;
    std::string port;
    if (!SplitAddress(argv[1], host, port)) {
        return Fail(std::string("not HOST:PORT: ") + argv[1]);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        return Fail(std::string(argv[1]) + ": " + gai_strerror(resolved));
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool listening =
        fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, kBacklog) == 0;
    freeaddrinfo(found);
    if (!listening) {
        return Fail(std::string("cannot listen on ") + argv[1] + ": " + strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const unsigned boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (port == "0") {
        printf("vexa-listen-exec: port %u\n", boundPort);
        fflush(stdout);
    }
    // Descriptor 3, open across exec.
    if (fd != kFirstHandedFd && (dup2(fd, kFirstHandedFd) != kFirstHandedFd || close(fd) != 0)) {
        return Fail(std::string("cannot move the socket to descriptor 3: ") + strerror(errno));
    }
    fcntl(kFirstHandedFd, F_SETFD, 0);
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    execvp(argv[2], argv + 2);
    return Fail(std::string("cannot run ") + argv[2] + ": " + strerror(errno));
}
