#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

// closed tells a peer that ended the connection from a wait that ran out.
struct Received {
    std::string text;
    bool closed = false;
};

// The end of the whole answer that begins at from, or npos while it is incomplete.
size_t AnswerEnd(const std::string& text, size_t from) {
    const size_t end = text.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        return std::string::npos;
    }
    const std::string header = text.substr(from, end - from);
    // A 304 has no body, whatever length it gives: that of the 200 it stands for.
    const bool bodiless = header.compare(0, 13, "HTTP/1.1 304 ") == 0;
    const size_t length = header.find("Content-Length: ");
    const size_t body =
        length != std::string::npos && !bodiless ? std::stoul(header.substr(length + 16)) : 0;
    return text.size() >= end + 4 + body ? end + 4 + body : std::string::npos;
}

size_t CountAnswers(const std::string& text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = AnswerEnd(text, at);
        if (end == std::string::npos) {
            break;
        }
        ++count;
        at = end;
    }
    return count;
}

}  // namespace

int Connect(int port) {
    return ConnectFrom("", port);
}

int ConnectFrom(const std::string& source, int port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer != 0) {  // before the connect, which offers the window
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    if (fd >= 0 && !source.empty()) {
        // The port stays 0, so the kernel picks a free one; only the address is fixed.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only a part, hence the loop. Without MSG_NOSIGNAL, a peer that has closed
        // would end the test process with SIGPIPE.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What comes until count whole answers came, the peer closed, or the wait is over.
Received Receive(int fd, std::chrono::milliseconds wait, size_t count) {
    Received received;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && CountAnswers(received.text) < count) {
        // Short waits of 20 ms let the loop look at its deadline even when nothing comes.
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // 0 is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            received.closed = true;
            break;
        }
        received.text.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

std::string ReadAnswers(int fd, std::chrono::milliseconds wait, size_t count) {
    return Receive(fd, wait, count).text;
}

bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
    // No text reaches this count, so only a close or the deadline ends the read; what arrives is
    // dropped.
    return Receive(fd, wait, std::numeric_limits<size_t>::max()).closed;
}

std::string Exchange(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) {
        return "connect failed";
    }
    SendAll(fd, request);  // the host may close before it has read everything
    const std::string answer = ReadAnswers(fd, std::chrono::seconds(10));
    close(fd);
    return answer;
}

std::vector<int> Statuses(const std::string& text) {
    std::vector<int> statuses;
    for (size_t at = 0; at < text.size();) {
        const size_t end = AnswerEnd(text, at);
        // "HTTP/1.1 200 OK", or "HTTP/1.0 200 OK" to a request of HTTP/1.0
        if (end == std::string::npos ||
            (text.compare(at, 9, "HTTP/1.1 ") != 0 && text.compare(at, 9, "HTTP/1.0 ") != 0)) {
            break;
        }
        statuses.push_back(std::atoi(text.c_str() + at + 9));
        at = end;
    }
    return statuses;
}

int StatusOf(const std::string& text) {
    const std::vector<int> statuses = Statuses(text);
    return statuses.empty() ? 0 : statuses.front();
}
