// Locks against a neighbour: a writer's lock held by another user makes the module's "set" fail
// within the time limit and leaves every file as it was; lock files and folders are private.
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>

#include "../../webapi/tests/loaded_module.h"
#include "temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the loaded module's "set" on a temporary root, and can loosen the permissions on one lock
// file so that another user is able to take that lock.
class LockTest : public TempRootTest {
protected:
    // "ok" or "error N".
    static std::string Set(const Json::Value& params) {
        VEXA::APIRequest request(params);
        VEXA::APIResponse response;
        Module().set(&request, &response);
        return response.GetOutcome() == VEXA::APIResponse::Outcome::Success
                   ? "ok"
                   : "error " + std::to_string(response.GetErrorCode());
    }

    // Lets the user nobody reach the lock file at an appliance path and lock it.
    void OpenTo(const std::string& lockFile) const {
        // The search starts after the leading slash, so "/etc/vexa/.ipv6tunnel.conf.lock" opens
        // the root, "/etc" and "/etc/vexa" in turn. Mode 0711 lets others pass through a folder
        // without listing it, and read access to the file is enough for flock.
        std::string folder = root_;
        chmod(folder.c_str(), 0711);
        for (size_t slash = lockFile.find('/', 1); slash != std::string::npos;
             slash = lockFile.find('/', slash + 1)) {
            chmod(At(lockFile.substr(0, slash)).c_str(), 0711);
        }
        chmod(At(lockFile).c_str(), 0644);
    }
};

// The lock a neighbour holds, as the user nobody, through flock(1) in its own process group.
class NeighboursLock {
public:
    explicit NeighboursLock(const std::string& path) {
        // The sleep outlasts the longest time allowed below, five seconds, so the lock can't come
        // free while "set" is waiting.
        const char* argv[] = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "flock",   path.c_str(),     "sleep",           "30",
                              nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 makes the child the leader of a new process group whose ID is pid_, which lets
        // the destructor reach the sleep that flock starts.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid_, "setpriv", nullptr, &attributes, const_cast<char**>(argv),
                         environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        // Held once our own attempt would block.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Up to 500 tries, 10 ms apart, give the neighbour about five seconds. If our own attempt
        // succeeds, the neighbour doesn't hold the lock yet, so it is released at once to let the
        // neighbour in. An error other than EWOULDBLOCK, such as a bad descriptor, doesn't count
        // as held.
        for (int i = 0; i < 500 && pid_ > 0 && !held_; ++i) {
            held_ = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (!held_) {
                flock(fd, LOCK_UN);
                usleep(10000);
            }
        }
        close(fd);
    }
    ~NeighboursLock() {
        if (pid_ > 0) {
            // The negative ID kills the whole group. The sleep inherits the locked descriptor, so
            // killing flock alone would leave the lock held.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool IsHeld() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Where this holds, a missing tool or missing root is a failure and not a skip, so the test can't
// drop out of such a run unnoticed.
bool MustRun() {
    return std::getenv("CI") != nullptr || std::getenv("VEXA_REQUIRE_NETNS") != nullptr;
}

TEST_F(LockTest, ALockHeldByAnotherUserFailsTheSetWithinTheTimeLimitAndChangesNothingMore) {
    if (geteuid() != 0 || std::system("command -v setpriv flock >/dev/null 2>&1") != 0) {
        if (MustRun()) {
            FAIL() << "needs root, setpriv and flock";
        }
        GTEST_SKIP() << "needs root, setpriv and flock";
    }
    // The account name, the key file and the service state, as the first "set" of each case leaves
    // them.
    const std::string before = "alice | is_default_gateway=yes\n | started\n";
    struct Case {
        const char* lockFile;
        const char* answer;
        std::chrono::seconds within;
        std::string state;
    };
    // Together the cases show the order in which "set" writes: the record, the key file, then the
    // service. In the last one the record is "alice" again while the key file keeps the new "no".
    const Case cases[] = {
        {"/etc/vexa/.ipv6tunnel.conf.lock", "error 4300", std::chrono::seconds(3), before},
        // The record went in before the key file's lock failed.
        {"/tmp/.ipv6tunnel_info.lock", "error 4300", std::chrono::seconds(3),
         "bob | is_default_gateway=yes\n | started\n"},
        // Stop and start each wait out the limit; the old record goes back.
        {"/run/vexa/services/.vexatunnel.lock", "error 4314", std::chrono::seconds(5),
         "alice | is_default_gateway=no\n | started\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lockFile);
        // The loop runs inside one test, so each case asks for a fresh root by hand.
        TearDown();
        SetUp();
        ASSERT_EQ(Set(SetParams(true, "alice", true)), "ok");
        ASSERT_EQ(TunnelState(), before);
        // This has to follow the first "set", which creates the lock file and its private folders,
        // and come before the neighbour opens the file.
        OpenTo(c.lockFile);
        // A named object holds the lock to the end of the round; its destructor frees it before
        // the next TearDown.
        const NeighboursLock neighbour(At(c.lockFile));
        ASSERT_TRUE(neighbour.IsHeld());

        const auto begin = Clock::now();
        EXPECT_EQ(Set(SetParams(true, "bob", false)), c.answer);
        const auto took = Clock::now() - begin;
        EXPECT_LT(took, c.within);
        // The lower bound shows that the call waited for the lock and didn't fail for some quicker
        // reason.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_EQ(TunnelState(), c.state);
    }
}

TEST_F(LockTest, LockFilesAndTheFoldersMadeForThemArePrivate) {
    // One full "set" writes the record, the key file and the service state, so it makes every
    // folder and lock file listed below.
    ASSERT_EQ(Set(SetParams(true, "alice", true)), "ok");
    for (const char* folder :
         {"/etc", "/etc/vexa", "/tmp", "/run", "/run/vexa", "/run/vexa/services"}) {
        SCOPED_TRACE(folder);
        struct stat info;
        // lstat doesn't follow links, so a link to a folder would not pass for one.
        ASSERT_EQ(lstat(At(folder).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask takes in the setuid, setgid and sticky bits, so even /tmp must be plain 0700
        // here.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    for (const char* lockFile : {"/etc/vexa/.ipv6tunnel.conf.lock", "/tmp/.ipv6tunnel_info.lock",
                                 "/run/vexa/services/.vexatunnel.lock"}) {
        SCOPED_TRACE(lockFile);
        struct stat info;
        ASSERT_EQ(lstat(At(lockFile).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(LockTest, ALockFileThatIsNotTheWritersOwnFailsTheWriteAtOnce) {
    const TunnelConfig config{};
    // A first write makes /etc/vexa, which the planted entries need as their parent.
    ASSERT_EQ(VEXATunnelConfigSet(&config), 0);
    const std::string lockFile = At("/etc/vexa/.ipv6tunnel.conf.lock");
    struct Case {
        const char* name;
        void (*plant)(const std::string& path, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"a link", [](const std::string& path,
                      const std::string& elsewhere) { symlink(elsewhere.c_str(), path.c_str()); }},
        {"a folder",
         [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); }},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             // The mode is the same 0600 that the writer uses, so only the owner is wrong.
             close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
             (void)!chown(path.c_str(), 65534, 65534);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        // Clears what the last round left; remove_all also takes a folder, and removes a link
        // without following it.
        std::filesystem::remove_all(lockFile);
        c.plant(lockFile, At("/elsewhere"));
        const auto begin = Clock::now();
        EXPECT_EQ(VEXATunnelConfigSet(&config), -1);
        // The refusal must come well before the time limit, so this is no wait for a busy lock.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1));
        // The link's target doesn't exist, so creating the lock file through the link would make
        // it appear.
        EXPECT_FALSE(Exists("/elsewhere"));
    }
}

}  // namespace
