// Listeners of webapi-host: several in one process, each HTTP on loopback and HTTPS elsewhere,
// and listening sockets handed over by socket activation instead of --listen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>

#include "commands.h"
#include "host_process.h"
#include "raw_client.h"
#include "temp_root.h"

// Starts the real host with different sets of listeners, asks it over HTTP or HTTPS, and judges it
// by status, exit code and log text. Two tests run the host inside a network namespace of their
// own and skip or fail early where none can be made; curl goes through the same wrapper, so both
// sides see the same addresses. The other two hand over sockets through the LISTEN_* protocol,
// once with systemd-socket-activate and once with variables set by a shell.
extern char** environ;

namespace {

constexpr char kGet[] = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get";
constexpr char kLanAddress[] = "192.0.2.1";
constexpr char kToken[] = "listener-t0ken-of-16-bytes";
// Relative to the test's root, hence At() around it. The certificate is self-signed, so curl can
// take the file itself as its CA.
constexpr char kMadeCertificate[] = "/etc/vexa/webapi-host-tls/cert.pem";

// GTEST_SKIP and FAIL return from this function only. A caller has to test IsSkipped() and
// HasFatalFailure() straight afterwards, or its body would run on. In CI, or with
// VEXA_REQUIRE_NETNS set, a missing namespace is a failure, so that a skip can't hide there.
void SkipWithoutNamespaces() {
    const std::string why = WhyNoNamespaces();
    if (!why.empty()) {
        if (getenv("CI") != nullptr || getenv("VEXA_REQUIRE_NETNS") != nullptr) {
            FAIL() << "CI runs as root and must make network namespaces: " << why;
        }
        GTEST_SKIP() << why;
    }
}

class ListenersTest : public TempRootTest {};

TEST_F(ListenersTest, OneProcessServesPlainHttpOnLoopbackAndHttpsOnTheLan) {
    SkipWithoutNamespaces();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    OwnNamespace space(kLanAddress);
    ASSERT_TRUE(space.ready);
    WriteFile("/token", std::string(kToken) + "\n", 0600);
    // Port 0 lets the kernel choose, so the real ports are known only from Urls() once the host
    // has started.
    HostProcess host(root_,
                     {"--listen", "127.0.0.1:0", "--listen", std::string(kLanAddress) + ":0",
                      "--token-file", At("/token")},
                     space.Wrapper());
    ASSERT_TRUE(host.Started()) << host.Log();
    // The checks by index below expect the URLs in the order of the --listen options.
    ASSERT_EQ(host.Urls().size(), 2u) << host.Log();
    EXPECT_EQ(host.Urls()[0].rfind("http://127.0.0.1:", 0), 0u) << host.Urls()[0];
    EXPECT_EQ(host.Urls()[1].rfind(std::string("https://") + kLanAddress + ":", 0), 0u)
        << host.Urls()[1];
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    const std::string base[] = {host.Urls()[0].substr(0, host.Urls()[0].size() - 1),
                                host.Urls()[1].substr(0, host.Urls()[1].size() - 1)};
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> extra;
        const char* expect;  // in curl's output
    };
    const Case cases[] = {
        {"loopback over HTTP", base[0] + kGet, {"-H", bearer}, "\"success\":true"},
        {"the LAN over HTTPS",
         base[1] + kGet,
         {"--cacert", At(kMadeCertificate), "-H", bearer},
         "\"success\":true"},
        {"loopback's token rule holds too", base[0] + kGet, {}, "401"},
        {"no plain HTTP on the LAN", "http://" + base[1].substr(8) + kGet, {}, "curl: ("},
        {"no TLS on loopback", "https://" + base[0].substr(7) + kGet, {"-k"}, "curl: ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = Curl(space.Wrapper(), c.url, c.extra);
        EXPECT_NE(ran.output.find(c.expect), std::string::npos) << ran.output;
    }
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(ListenersTest, EachListenerOffLoopbackNeedsTheToken) {
    SkipWithoutNamespaces();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    OwnNamespace space(kLanAddress);
    ASSERT_TRUE(space.ready);
    // No --token-file here: the loopback listener could do without, but the other one stops the
    // whole process, with exit code 1.
    HostProcess host(root_,
                     {"--listen", "127.0.0.1:0", "--listen", std::string(kLanAddress) + ":0"},
                     space.Wrapper());
    EXPECT_FALSE(host.Started());
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Log().find(std::string("listening on ") + kLanAddress + ":0 needs --token-file"),
              std::string::npos)
        << host.Log();
}

// systemd-socket-activate listens on PORT and starts the host on the first connection, with
// the socket as descriptor 3.
TEST_F(ListenersTest, ServesTheSocketThatSocketActivationHandsOver) {
    if (system("command -v systemd-socket-activate >/dev/null 2>&1") != 0) {
        if (getenv("CI") != nullptr) {
            FAIL() << "CI installs systemd-socket-activate (package systemd)";
        }
        GTEST_SKIP() << "needs systemd-socket-activate (package systemd)";
    }
    // Chosen beforehand, since both the -l option and the client need the number before anything
    // listens.
    const int port = FreePort();
    ASSERT_GT(port, 0);
    // Beside the root directory, not in it; the test unlinks it at the end.
    const std::string log = root_ + ".activated.log";
    std::vector<std::string> args = {"systemd-socket-activate",
                                     "-l",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--fdname=web",
                                     WEBAPI_HOST,
                                     "--root",
                                     root_,
                                     "--listen",
                                     "127.0.0.1:1"};  // not bound: the socket handed over is
    // A cross-built host runs under its emulator.
    std::istringstream emulator(HOST_EMULATOR);
    // Index 4 is WEBAPI_HOST, after the program, -l, its address and --fdname. The emulator's
    // words go in just before it, so the host and its options become the emulator's arguments. A
    // change to the options above must keep this index right.
    args.insert(args.begin() + 4, std::istream_iterator<std::string>(emulator),
                std::istream_iterator<std::string>());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: stdout is opened on the log first, then stderr is made
    // a copy of it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // It listens at once; the host comes with the first connection, which it then answers.
    int status = 0;
    // Early tries may find nobody listening yet. 200 tries with 50 ms between them allow about ten
    // seconds, and the first 200 ends the loop.
    for (int i = 0; i < 200 && status != 200; ++i) {
        status =
            StatusOf(Exchange(port, std::string("GET ") + kGet + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(port) + "\r\n\r\n"));
        if (status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(status, 200);
    // SIGTERM to the host (it replaced systemd-socket-activate, same PID): a clean stop.
    kill(pid, SIGTERM);
    // If waitpid fails, this stays -1, which doesn't count as a normal exit, so the check below
    // fails too.
    int exited = -1;
    waitpid(pid, &exited, 0);
    EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0) << exited;
    // Read only after waitpid, when the host has written all it will.
    std::string text;
    if (FILE* file = fopen(log.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
            text.append(buffer, n);
        }
        fclose(file);
    }
    unlink(log.c_str());
    const std::string url = "listening on http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_NE(text.find(url), std::string::npos) << text;
    EXPECT_NE(text.find("(socket \"web\", handed over)"), std::string::npos) << text;
    EXPECT_EQ(text.find("listening on 127.0.0.1:1\n"), std::string::npos)
        << "--listen is not bound: " << text;
}

// The variables as a service manager would set them, wrong in each way it could be.
TEST_F(ListenersTest, MalformedSocketActivationStopsTheStartAndAnotherProcessesIsIgnored) {
    struct Case {
        const char* name;
        const char* variables;  // for sh, before exec; $$ is the host's PID after exec
        const char* says;       // nullptr: it starts on --listen
    };
    const Case cases[] = {
        {"not a number", "LISTEN_PID=$$ LISTEN_FDS=one", "LISTEN_FDS is not a number"},
        {"names that don't match", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=a:b",
         "LISTEN_FDNAMES has 2 names for 1 sockets"},
        {"no descriptor 3", "LISTEN_PID=$$ LISTEN_FDS=1 exec 3<&-;",
         "socket 3 of LISTEN_FDS is not open"},
        {"descriptor 3 a file", "LISTEN_PID=$$ LISTEN_FDS=1 exec 3</dev/null;",
         "descriptor 3 handed over is not a listening socket"},
        {"another process's", "LISTEN_PID=1 LISTEN_FDS=1", nullptr},
        {"none", "LISTEN_PID=$$ LISTEN_FDS=0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = c.variables;
        // "exec 3<..;" lines set descriptors first; the variables go with the host's exec.
        const size_t semicolon = script.find(';');
        // For "LISTEN_PID=$$ LISTEN_FDS=1 exec 3<&-;" the prefix becomes "exec 3<&-; " and the
        // script keeps the two assignments. Without a semicolon the prefix stays empty.
        std::string prefix;
        if (semicolon != std::string::npos) {
            const size_t exec = script.find("exec ");
            prefix = script.substr(exec, semicolon + 1 - exec) + " ";
            script = script.substr(0, exec);
        }
        // The last "sh" fills $0, so the words after it, the host's command, are "$@". The exec
        // keeps the shell's PID, which is why $$ in LISTEN_PID names the host itself.
        HostProcess host(root_, {},
                         {"sh", "-c", prefix + "export " + script + "; exec \"$@\"", "sh"});
        // Variables meant for another process, or a count of 0, must leave an ordinary start that
        // serves requests. The other cases must end with exit code 1 and the reason in the log.
        if (c.says == nullptr) {
            ASSERT_TRUE(host.Started()) << host.Log();
            EXPECT_EQ(host.Get(kGet).status, 200);
            EXPECT_EQ(host.Stop(), 0);
        } else {
            EXPECT_FALSE(host.Started());
            EXPECT_EQ(host.Wait(), 1);
            EXPECT_NE(host.Log().find(c.says), std::string::npos) << host.Log();
        }
    }
}

}  // namespace
