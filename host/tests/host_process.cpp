/*
 * Runs the host as a child process and talks to it over blocking HTTP. The constructor builds the
 * command line, spawns it and reads the port from its standard output; Send connects to that port
 * anew for each request, and Post, Get and Call are built on it. pid_ and status_ describe the
 * child's life: Wait collects the exit status and keeps it, and the destructor kills a child that
 * has not been collected. A failed start leaves port_ at 0, so Started() has to be checked before
 * the first request.
 */
#include "host_process.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the whole value on one line, so that tests can compare it with a
    // literal.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kAnswerSeconds = 30;

}  // namespace

HostProcess::HostProcess(const std::string& root, std::vector<std::string> args,
                         std::vector<std::string> wrapper) {
    logPath_ = root + ".host.log";
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
        // Port 0 lets the kernel pick a free port; the real one is read from the host's output
        // below.
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    args.insert(args.begin(), {WEBAPI_HOST, "--root", root});
    std::istringstream emulator(HOST_EMULATOR);
    std::vector<std::string> prefix{std::istream_iterator<std::string>(emulator),
                                    std::istream_iterator<std::string>()};
    // Each insert goes to the front, so the parts are added last to first: wrapper, emulator
    // words, host, --root, root, then the caller's args.
    args.insert(args.begin(), prefix.begin(), prefix.end());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // argv points into the strings of args, so args must not change from here until the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 makes on
    // standard output survives there.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard error goes to a file, so the host never blocks on a full pipe and Log() can read it
    // at any time.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing this copy of the write end, read would never see end of file when the host
    // exits before it listens.
    close(out[1]);
    if (spawned != 0) {
        // Keeps Wait, Stop and the destructor from waiting for or signalling a process that was
        // never started.
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The host prints its URL on standard output once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Polling in steps of 100 ms lets the loop notice its deadline even when the host prints
        // nothing.
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    // A line per listener, all written at once; the port is the first one's.
    constexpr char kMark[] = "listening on ";
    for (size_t start = 0, end; (end = line.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string one = line.substr(start, end - start);
        const size_t mark = one.find(kMark);
        if (mark != std::string::npos && (one.find("http://", mark) != std::string::npos ||
                                          one.find("https://", mark) != std::string::npos)) {
            // sizeof counts the terminating null, hence the - 1.
            urls_.push_back(one.substr(mark + sizeof(kMark) - 1));
        }
    }
    if (!urls_.empty()) {
        const std::string& first = urls_.front();
        port_ = std::atoi(first.c_str() + first.rfind(':') + 1);
    }
}

HostProcess::~HostProcess() {
    // A collected child is left alone, as its pid may already belong to another process.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(logPath_.c_str());
}

int HostProcess::Wait() {
    if (pid_ <= 0) {
        return -1;
    }
    // 1000 rounds of 10 ms give the host about 10 s. Once status_ is set, later calls return it at
    // once.
    for (int i = 0; i < 1000 && status_ < 0; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int HostProcess::Stop() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGTERM);
    }
    return Wait();
}

std::string HostProcess::Log() const {
    std::ifstream file(logPath_);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

HostProcess::Answer HostProcess::Send(const std::string& method, const std::string& target,
                                      const std::string& body, const Headers& headers,
                                      const std::string& contentType) const {
    Answer answer;
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code failed;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)},
                   failed);
    if (failed) {
        // Here and at the failures below the answer keeps its default status 0, which means that
        // no answer came.
        return answer;
    }
    const timeval wait{kAnswerSeconds, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, HostHeader());
    if (!contentType.empty()) {
        request.set(http::field::content_type, contentType);
    }
    for (const auto& [name, value] : headers) {
        // Set after the defaults and replacing by name, so a caller can override Host or
        // Content-Type; of a name given twice, the last value stays.
        request.set(name, value);
    }
    request.body() = body;
    if (!body.empty() || request.method() == http::verb::post) {
        // Adds the Content-Length; a POST needs one even when its body is empty.
        request.prepare_payload();
    }
    http::write(socket, request, failed);
    if (failed) {
        return answer;
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // The answer to a HEAD may announce a length but has no body; without this the parser would
    // wait for one.
    parser.skip(request.method() == http::verb::head);
    http::read(socket, buffer, parser, failed);
    if (failed) {
        return answer;
    }
    const http::response<http::string_body>& response = parser.get();
    answer.status = response.result_int();
    answer.text = response.body();
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        answer.headers[name] = std::string(field.value());
    }
    Json::CharReaderBuilder builder;
    std::istringstream text(answer.text);
    std::string errors;
    if (!Json::parseFromStream(builder, text, &answer.body, &errors)) {
        // Text that is no JSON, such as a page, is not a failure: status and text stay valid, and
        // body tells what came.
        answer.body = Json::Value("not JSON: " + answer.text);
    }
    return answer;
}

HostProcess::Answer HostProcess::Post(const std::string& body, const Headers& headers) const {
    return Send("POST", "/webapi", body, headers, "application/json");
}

HostProcess::Answer HostProcess::Get(const std::string& pathAndQuery,
                                     const Headers& headers) const {
    return Send("GET", pathAndQuery, "", headers);
}

HostProcess::Answer HostProcess::Call(const std::string& method, const Json::Value& params,
                                      const Headers& headers) const {
    Json::Value body(Json::objectValue);
    body["api"] = "VEXA.Core.Network.IPv6Tunnel";
    body["version"] = 1;
    body["method"] = method;
    body["params"] = params;
    return Post(Compact(body), headers);
}

size_t MemoryOf(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the name match whole. stoul skips the blanks and stops before the unit:
        // "VmRSS:  5120 kB" gives 5120 * 1024 = 5242880.
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoul(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}
