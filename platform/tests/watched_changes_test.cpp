// Changes behind the stand-in's back at every step of a file's way, each shown by the next
// "get" after two that answered from the kept file: a folder on the way or the root replaced,
// the file written through another name, a file or folder that was missing coming, a file
// removed, a link planted, a mount over a folder. Each runs with the root as it is (its paths
// watched) and reached through a link (checked by stat), and a fork's child answers from its own
// look at the files without taking the parent's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "../../webapi/tests/loaded_module.h"
#include "in_namespace.h"
#include "temp_root.h"

namespace {

// Longer than the stand-in waits before it keeps a file it read.
constexpr std::chrono::milliseconds kSettled{150};

std::string Record(const char* username) {
    TunnelConfig config;
    memset(&config, 0, sizeof(config));
    strcpy(config.username, username);
    return std::string(reinterpret_cast<const char*>(&config), sizeof(config));
}

class WatchedChangesTest : public TempRootTest {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_ + ".old", ignored);
        std::filesystem::remove(root_ + "-link", ignored);
        TempRootTest::TearDown();
    }

    // The answer's value at key, or the error the "get" answered.
    static Json::Value Shown(const char* key) {
        VEXA::APIRequest request{Json::Value(Json::objectValue)};
        VEXA::APIResponse response;
        Module().get(&request, &response);
        if (response.GetOutcome() != VEXA::APIResponse::Outcome::Success) {
            return "error " + std::to_string(response.GetErrorCode());
        }
        return response.GetValue()[key];
    }

    void Move(const std::string& from, const std::string& to) const {
        std::filesystem::rename(At(from), At(to));
    }

    // The root's folder itself, in the folder that holds it.
    void ReplaceRoot(const std::function<void()>& fill) const {
        std::filesystem::rename(root_, root_ + ".old");
        std::filesystem::create_directory(root_);
        fill();
    }

    // The tunnel on, with alice's record and the key file choosing the tunnel as default.
    void Baseline() const {
        WriteFile("/etc/vexa/ipv6tunnel.conf", Record("alice"), 0600);
        WriteFile("/run/vexa/services/vexatunnel", "started\n");
        WriteFile("/tmp/ipv6tunnel_info", "is_default_gateway=yes\n");
    }
};

TEST_F(WatchedChangesTest, EachChangeOnAFilesWayShowsInTheNextGet) {
    struct Case {
        const char* name;
        std::function<void()> before;  // beyond the baseline
        std::function<void()> change;
        const char* key;
        Json::Value shownBefore;
        Json::Value shownAfter;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"the record's folder replaced", nothing,
         [this] {
             WriteFile("/etc/vexa.new/ipv6tunnel.conf", Record("bobby"), 0600);
             Move("/etc/vexa", "/etc/vexa.away");
             Move("/etc/vexa.new", "/etc/vexa");
         },
         "tunnel_username", "alice", "bobby"},
        {"/etc replaced", nothing,
         [this] {
             WriteFile("/etc.new/vexa/ipv6tunnel.conf", Record("bobby"), 0600);
             Move("/etc", "/etc.away");
             Move("/etc.new", "/etc");
         },
         "tunnel_username", "alice", "bobby"},
        {"the root's folder replaced", nothing,
         [this] {
             ReplaceRoot([this] {
                 WriteFile("/etc/vexa/ipv6tunnel.conf", Record("bobby"), 0600);
                 WriteFile("/run/vexa/services/vexatunnel", "started\n");
             });
         },
         "tunnel_username", "alice", "bobby"},
        {"the record written in place through another name",
         [this] {
             ASSERT_EQ(link(At("/etc/vexa/ipv6tunnel.conf").c_str(), At("/alias").c_str()), 0);
         },
         [this] {
             const std::string bobby = Record("bobby");
             const int fd = open(At("/alias").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, bobby.data(), bobby.size(), 0),
                       static_cast<ssize_t>(bobby.size()));
             close(fd);
         },
         "tunnel_username", "alice", "bobby"},
        {"an operator's list comes", nothing,
         [this] {
             WriteFile("/etc/vexa/.list", R"([{"class":"ipv6tunnel","priority":1}])");
             Move("/etc/vexa/.list", "/etc/vexa/gateways-v6.json");
         },
         "is_default_gateway", true, false},
        {"the services folder comes, with the tunnel started",
         [this] { std::filesystem::remove_all(At("/run")); },
         [this] { WriteFile("/run/vexa/services/vexatunnel", "started\n"); }, "tunnel_enable",
         false, true},
        {"the key file removed", nothing,
         [this] { std::filesystem::remove(At("/tmp/ipv6tunnel_info")); }, "is_default_gateway",
         true, false},
        {"the service state truncated", nothing,
         [this] { ASSERT_EQ(truncate(At("/run/vexa/services/vexatunnel").c_str(), 0), 0); },
         "tunnel_enable", true, false},
        {"a link planted at the record's folder", nothing,
         [this] {
             WriteFile("/outside/ipv6tunnel.conf", Record("bobby"), 0600);
             Move("/etc/vexa", "/etc/vexa.away");
             ASSERT_EQ(symlink(At("/outside").c_str(), At("/etc/vexa").c_str()), 0);
         },
         "tunnel_username", "alice", "error 4300"},
    };
    for (const bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (throughLink ? ", root reached through a link" : ""));
            TearDown();
            SetUp();
            if (throughLink) {
                ASSERT_EQ(symlink(root_.c_str(), (root_ + "-link").c_str()), 0);
                setenv("VEXA_ROOT", (root_ + "-link").c_str(), 1);
            }
            Baseline();
            c.before();
            std::this_thread::sleep_for(kSettled);
            EXPECT_EQ(Shown(c.key), c.shownBefore);
            EXPECT_EQ(Shown(c.key), c.shownBefore);
            c.change();
            EXPECT_EQ(Shown(c.key), c.shownAfter);
        }
    }
}

TEST_F(WatchedChangesTest, AForkChildAnswersFromItsOwnLookAndLeavesTheParentsNotificationsAlone) {
    Baseline();
    std::this_thread::sleep_for(kSettled);
    ASSERT_EQ(Shown("tunnel_username"), "alice");
    ASSERT_EQ(Shown("tunnel_username"), "alice");
    const std::string child = InChild([this] {
        std::string seen = Shown("tunnel_username").asString();
        WriteFile("/etc/vexa/.new", Record("bobby"), 0600);
        Move("/etc/vexa/.new", "/etc/vexa/ipv6tunnel.conf");
        seen += " " + Shown("tunnel_username").asString();
        std::this_thread::sleep_for(kSettled);
        seen += " " + Shown("tunnel_username").asString();
        WriteFile("/tmp/ipv6tunnel_info", "is_default_gateway=no\n");
        seen += Shown("is_default_gateway").asBool() ? " default" : " not default";
        return seen;
    });
    EXPECT_EQ(child, "alice bobby bobby not default");
    // What the child changed shows here too: its process took none of this one's notifications.
    EXPECT_EQ(Shown("tunnel_username"), "bobby");
    EXPECT_EQ(Shown("is_default_gateway"), false);
}

bool MustRun() {
    return std::getenv("CI") != nullptr || std::getenv("VEXA_REQUIRE_NETNS") != nullptr;
}

TEST_F(WatchedChangesTest, AMountOverAFolderOnTheWayShowsInTheNextGet) {
    if (std::getenv("VEXA_EMULATED") != nullptr) {
        GTEST_SKIP() << "user-mode emulation has no mount namespaces";
    }
    if (geteuid() != 0) {
        if (MustRun()) {
            FAIL() << "needs root, for a mount namespace";
        }
        GTEST_SKIP() << "needs root, for a mount namespace";
    }
    Baseline();
    WriteFile("/other/ipv6tunnel.conf", Record("bobby"), 0600);
    std::this_thread::sleep_for(kSettled);
    // In a child with a mount namespace of its own, so that the mounts stay there.
    const std::string seen = InChild([this] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("no mount namespace: ") + strerror(errno);
        }
        std::string shown = Shown("tunnel_username").asString();
        shown += " " + Shown("tunnel_username").asString();
        if (mount(At("/other").c_str(), At("/etc/vexa").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind mount failed: ") + strerror(errno);
        }
        shown += " " + Shown("tunnel_username").asString();
        std::this_thread::sleep_for(kSettled);
        shown += " " + Shown("tunnel_username").asString();
        if (umount(At("/etc/vexa").c_str()) != 0) {
            return std::string("unmount failed: ") + strerror(errno);
        }
        shown += " " + Shown("tunnel_username").asString();
        return shown;
    });
    EXPECT_EQ(seen, "alice alice bobby bobby alice");
}

}  // namespace
