// The process a service script runs in, however the caller's process is set up: signal mask and
// dispositions, open descriptors, environment; its output, capped in the log; its outcome.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <vexa/service.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "temp_root.h"

namespace {

std::string ReadProc(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) {
        return "missing";
    }
    const size_t begin = at + name.size() + 3;
    return status.substr(begin, status.find('\n', begin) - begin);
}

class ServiceProcessTest : public TempRootTest {};

TEST_F(ServiceProcessTest, AScriptStartsCleanWhateverTheCallerBlocksIgnoresOrHoldsOpen) {
    // The caller is set up as a host is: SIGTERM and SIGINT blocked, SIGPIPE ignored, and a
    // descriptor open without close-on-exec, like a client's connection.
    const int inherited = open("/dev/zero", O_RDONLY);
    ASSERT_GE(inherited, 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);

    ServiceScript("svc", "echo $$ > \"$VEXA_ROOT/pid\"; exec sleep 30");
    LogCapture log;
    std::future<int> started = std::async(std::launch::async, [] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        return VLIBServiceStart("svc", 0);
    });

    // Once the script has become "sleep" and sleeps (past its own start-up, which opens files),
    // its image is what the stand-in gave it.
    std::string pid;
    auto sleeping = [&] {
        pid = ReadFile("/pid");
        if (pid.empty() || pid.back() != '\n') {
            return false;
        }
        const std::string proc = "/proc/" + pid.substr(0, pid.size() - 1);
        const std::string stat = ReadProc(proc + "/stat");
        return ReadProc(proc + "/comm") == "sleep\n" && stat.find(") S ") != std::string::npos;
    };
    for (int i = 0; i < 3000 && !sleeping(); ++i) {
        usleep(1000);
    }
    usleep(100000);
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    const std::string proc = "/proc/" + pid;
    const std::string status = ReadProc(proc + "/status");
    std::set<std::string> descriptors;
    std::map<std::string, std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        descriptors.insert(entry.path().filename());
        targets[entry.path().filename()] = std::filesystem::read_symlink(entry.path());
    }
    const std::string environment = ReadProc(proc + "/environ");

    // SIGTERM reaches it: it is neither blocked nor ignored there.
    ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
    EXPECT_EQ(started.get(), -1);
    close(inherited);
    sigaction(SIGPIPE, &previous, nullptr);

    // User-mode emulation execs the host's shell with real-time signals of its own blocked; the
    // standard signals (1 to 31) are what the stand-in sets there too.
    const uint64_t seen = std::getenv("VEXA_EMULATED") != nullptr ? 0x7fffffffu : ~uint64_t{0};
    EXPECT_EQ(std::stoull(StatusField(status, "SigBlk"), nullptr, 16) & seen, 0u)
        << StatusField(status, "SigBlk");
    EXPECT_EQ(std::stoull(StatusField(status, "SigIgn"), nullptr, 16) & seen, 0u)
        << StatusField(status, "SigIgn");
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(targets["0"], "/dev/null");
    EXPECT_EQ(targets["1"].rfind("pipe:", 0), 0u) << targets["1"];
    EXPECT_EQ(targets["2"], targets["1"]);
    // The shell adds PWD itself before it runs sleep; the rest is what the stand-in gave.
    std::set<std::string> variables;
    for (size_t begin = 0, end; (end = environment.find('\0', begin)) != std::string::npos;
         begin = end + 1) {
        if (environment.compare(begin, 4, "PWD=") != 0) {
            variables.insert(environment.substr(begin, end - begin));
        }
    }
    EXPECT_EQ(variables, (std::set<std::string>{
                             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                             "VEXA_ROOT=" + root_}));
    EXPECT_NE(log.Text().find("/etc/vexa/services/svc start: killed by signal SIGTERM"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(ReadFile("/run/vexa/services/svc"), "stopped\n");
}

TEST_F(ServiceProcessTest, TheLogTellsTheOutcomeWithTheFirst4KiBOfOutput) {
    struct Case {
        const char* body;
        int start;
        std::string logged;  // what the run's log line holds
        size_t maxLine;      // the longest that line may be
    };
    const std::string big(4096, 'x');
    const Case cases[] = {
        {"echo started; echo warning >&2", 0,
         "svc start: exit status 0, output \"started\\nwarning\\n\"", 200},
        {"exit 77", -1, "svc start: exit status 77\n", 200},
        {"printf 'a\\tb\\033'; kill -KILL $$", -1,
         "svc start: killed by signal SIGKILL, output \"a\\x09b\\x1b\"", 200},
        // 10 MB of output: the first 4 KiB are logged, the rest is read and dropped, and the
        // caller's own output gets none of it.
        {"head -c 10000000 /dev/zero | tr '\\0' x; exit 3", -1,
         "svc start: exit status 3, output \"" + big + "\" and 9995904 more bytes, discarded",
         4096 + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ServiceScript("svc", c.body);
        const auto begin = std::chrono::steady_clock::now();
        LogCapture log;
        const std::string callerOutput = At("/caller-output");
        const int savedOutput = dup(STDOUT_FILENO);
        const int file = open(callerOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
        const int started = VLIBServiceStart("svc", 0);
        dup2(savedOutput, STDOUT_FILENO);
        close(savedOutput);
        EXPECT_EQ(started, c.start);
        EXPECT_EQ(std::filesystem::file_size(callerOutput), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
        const std::string text = log.Text();
        const size_t at = text.find(c.logged);
        EXPECT_NE(at, std::string::npos) << text.substr(0, 300);
        const size_t lineBegin =
            text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at);
        EXPECT_LE(text.find('\n', at) - lineBegin, c.maxLine);
        EXPECT_EQ(ReadFile("/run/vexa/services/svc"), c.start == 0 ? "started\n" : "stopped\n");
    }
}

TEST_F(ServiceProcessTest, AScriptThatNeverStopsWritingIsStillKilledAtTheTimeLimit) {
    ServiceScript("svc", "yes & yes & yes & exec yes");
    LogCapture log;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBServiceStart("svc", 0), -1);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(30));
    const std::string text = log.Text();
    EXPECT_NE(text.find("svc start: did not finish within 5 s; killed with its process group, "
                        "output \"y\\ny\\n"),
              std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(ReadFile("/run/vexa/services/svc"), "stopped\n");
}

}  // namespace
