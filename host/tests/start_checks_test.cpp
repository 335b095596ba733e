// What webapi-host checks before it serves: the token file (only its owner may read it, no link,
// no FIFO to hang on) and the addresses that the --listen name resolves to, which must all be
// loopback without a token. The names are resolved in a network namespace of the test's own,
// with a hosts file of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host_process.h"
#include "temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

class StartChecksTest : public TempRootTest {};

TEST_F(StartChecksTest, TheTokenFileMustBeARegularFileOnlyItsOwnerCanRead) {
    struct Case {
        const char* name;
        int mode;          // of a file holding a token; 0: made by prepare instead
        const char* says;  // at start; nullptr: it starts
    };
    const Case cases[] = {
        {"owner only", 0600, nullptr},
        {"owner read only", 0400, nullptr},
        {"group readable", 0640, "has mode 0640: group and others must not have access"},
        {"world readable", 0644, "has mode 0644"},
        {"others only", 0604, "has mode 0604"},
        {"group writable", 0620, "has mode 0620"},
        {"a symbolic link to a good file", 0, "is a symbolic link"},
        {"a FIFO", 0, "is not a regular file"},
        {"a folder", 0, "is not a regular file"},
        {"missing", 0, "cannot open the token file"},
        {"empty", 0, "holds no token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = At("/token-" + std::to_string(&c - cases));
        const std::string name = c.name;
        if (c.mode != 0) {
            WriteFile(path.substr(root_.size()), "start-t0ken-6b2e91d0\n", c.mode);
        } else if (name == "a symbolic link to a good file") {
            WriteFile("/good-token", "start-t0ken-6b2e91d0\n", 0600);
            ASSERT_EQ(symlink(At("/good-token").c_str(), path.c_str()), 0);
        } else if (name == "a FIFO") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (name == "a folder") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (name == "empty") {
            WriteFile(path.substr(root_.size()), "\n", 0600);
        }
        const auto begin = Clock::now();
        HostProcess host(root_, {"--token-file", path});
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "nothing hangs the start";
        if (c.says == nullptr) {
            ASSERT_TRUE(host.Started()) << host.Log();
            EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue),
                                {{"Authorization", "Bearer start-t0ken-6b2e91d0"}})
                          .status,
                      200);
            EXPECT_EQ(host.Stop(), 0);
        } else {
            EXPECT_FALSE(host.Started());
            EXPECT_EQ(host.Wait(), 1);
            EXPECT_NE(host.Log().find(c.says), std::string::npos) << host.Log();
            EXPECT_NE(host.Log().find(path), std::string::npos) << "names the file";
        }
    }
}

// Runs the host in a network and mount namespace of its own, where hosts is /etc/hosts and
// loopback is up. Empty when namespaces can't be made here.
std::vector<std::string> InOwnNamespace(const std::string& hosts) {
    if (geteuid() != 0 || system("unshare -m -n true 2>/dev/null") != 0) {
        return {};
    }
    return {"unshare", "-m", "-n",
            "sh",      "-c", "mount --bind \"$0\" /etc/hosts && ip link set lo up && exec \"$@\"",
            hosts};
}

TEST_F(StartChecksTest, WithoutATokenEveryAddressOfTheListenNameMustBeLoopback) {
    const std::string tag = std::to_string(getpid());
    const std::string evil = "127.evil-" + tag + ".example";
    const std::string good = "127.good-" + tag + ".example";
    WriteFile("/hosts",
              "127.0.0.1 localhost\n"
              "192.0.2.10 " +
                  evil +
                  "\n"
                  "127.0.0.2 " +
                  good + "\n");
    const std::vector<std::string> wrapper = InOwnNamespace(At("/hosts"));
    if (wrapper.empty()) {
        if (getenv("CI") != nullptr || getenv("VEXA_REQUIRE_NETNS") != nullptr) {
            FAIL() << "CI runs as root and must make network namespaces";
        }
        GTEST_SKIP() << "needs root, to make a network namespace with its own hosts file";
    }
    WriteFile("/token", "start-t0ken-6b2e91d0\n", 0600);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;  // in the log; the host starts when started is true
        bool started;
    };
    const Case cases[] = {
        {"a name of 127. that isn't loopback",
         {"--listen", evil + ":0"},
         "needs --token-file: it resolves to 192.0.2.10, which is not loopback",
         false},
        {"the same with a token",
         {"--listen", evil + ":0", "--token-file", At("/token")},
         "cannot listen on 192.0.2.10",
         false},
        {"a name that is loopback", {"--listen", good + ":0"}, "listening on 127.0.0.2:", true},
        {"a name that resolves to nothing",
         {"--listen", "nowhere-" + tag + ".invalid:0"},
         "cannot resolve nowhere-",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess host(root_, c.args, wrapper);
        EXPECT_EQ(host.Started(), c.started) << host.Log();
        EXPECT_EQ(c.started ? host.Stop() : host.Wait(), c.started ? 0 : 1);
        EXPECT_NE(host.Log().find(c.says), std::string::npos) << host.Log();
    }
}

}  // namespace
