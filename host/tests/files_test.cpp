// What webapi-host writes and whose files it trusts: the folders it makes are 0700 and the TLS
// key 0600 whatever the umask, nothing is written through a symbolic link, secrets of another
// user are refused, and with --user a host started as root serves (and runs the service scripts)
// as that user.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands.h"
#include "host_process.h"
#include "processes.h"
#include "temp_root.h"

namespace {

// From a block reserved for documentation, so it should belong to no real machine; the tests that
// listen on it do so inside an OwnNamespace made for it.
constexpr char kLanAddress[] = "192.0.2.1";
constexpr char kToken[] = "files-t0ken-of-16-bytes";
constexpr char kServiceUser[] = "nobody";

// Skips (or fails in CI) a test that needs root.
#define REQUIRE_ROOT(why)                         \
    if (geteuid() != 0) {                         \
        if (getenv("CI") != nullptr) {            \
            FAIL() << "CI runs as root: " << why; \
        }                                         \
        GTEST_SKIP() << "needs root: " << why;    \
    }

// An empty text from WhyNoNamespaces means that namespaces can be made. FAIL and GTEST_SKIP return
// from the function they stand in, so this belongs in the test body itself, before anything is set
// up; in a helper it would end only the helper.
#define REQUIRE_NAMESPACES()                                              \
    if (const std::string why = WhyNoNamespaces(); !why.empty()) {        \
        if (getenv("CI") != nullptr) {                                    \
            FAIL() << "CI runs as root and must make network namespaces"; \
        }                                                                 \
        GTEST_SKIP() << why;                                              \
    }

// The permission bits with setuid, setgid and sticky, but without the file type. lstat reports a
// link itself rather than its target. A missing path gives 0, which matches none of the modes
// expected here.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A failure gives -1 rather than 0, because 0 would read as "owned by root".
uid_t OwnerOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

class FilesTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        WriteFile("/token", std::string(kToken) + "\n", 0600);
    }
    // A host on the LAN address in a namespace of its own, so that it makes its own certificate.
    std::vector<std::string> OnTheLan() const {
        // Port 0 lets the system pick a free port, so runs do not compete for a fixed one.
        return {"--listen", std::string(kLanAddress) + ":0", "--token-file", At("/token")};
    }
};

TEST_F(FilesTest, FoldersItMakesAre0700AndTheKey0600WhateverTheUmask) {
    REQUIRE_NAMESPACES();
    OwnNamespace space(kLanAddress);
    ASSERT_TRUE(space.ready);
    const std::string fresh = At("/fresh");  // missing
    // With umask 0 the modes that the host asks for reach the disk unchanged. Under the common
    // 022, a certificate created as 0666 would end as 0644 and pass by luck; here it stays 0666
    // and fails.
    const mode_t umaskBefore = umask(0);     // inherited by the host
    HostProcess host(fresh, OnTheLan(), space.Wrapper());
    // Put back before the first assertion that can return, or the tests that follow in this
    // process would run with umask 0.
    umask(umaskBefore);
    ASSERT_TRUE(host.Started()) << host.Log();
    for (const std::string folder : {"/fresh", "/fresh/run", "/fresh/etc", "/fresh/etc/vexa",
                                     "/fresh/etc/vexa/webapi-host-tls"}) {
        SCOPED_TRACE(folder);
        // 040700 is how stat shows a folder of mode 0700; the mask drops the folder bit, as ModeOf
        // does.
        EXPECT_EQ(ModeOf(At(folder)), 040700 & 07777) << host.Log();
    }
    EXPECT_EQ(ModeOf(fresh + "/etc/vexa/webapi-host-tls/key.pem"), 0600u);
    EXPECT_EQ(ModeOf(fresh + "/etc/vexa/webapi-host-tls/cert.pem"), 0644u);
    EXPECT_EQ(ModeOf(fresh + "/run/webapi-host.lock"), 0600u);
    EXPECT_EQ(host.Stop(), 0);
}

TEST_F(FilesTest, NothingIsWrittenThroughALinkOnTheWay) {
    REQUIRE_NAMESPACES();
    OwnNamespace space(kLanAddress);
    ASSERT_TRUE(space.ready);
    struct Case {
        const char* name;
        const char* link;    // below the root, to the folder "/elsewhere"
        const char* target;  // what the host would have written there
    };
    // The link stands at a different depth each time: above the TLS folder, as that folder itself,
    // and in place of the folder for the lock.
    const Case cases[] = {
        {"etc/vexa", "/etc/vexa", "/elsewhere/webapi-host-tls"},
        {"the TLS folder", "/etc/vexa/webapi-host-tls", "/elsewhere/key.pem"},
        {"run", "/run", "/elsewhere/webapi-host.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link without following it, so the last round's link goes and
        // "/elsewhere" stays. Both folders must go first, since symlink fails on a name that is
        // taken.
        std::filesystem::remove_all(At("/etc"));
        std::filesystem::remove_all(At("/run"));
        std::filesystem::create_directories(At("/elsewhere"));
        // Only the parent is made, because the link must take the last name: for
        // "/etc/vexa/webapi-host-tls" this makes "/etc/vexa".
        std::filesystem::create_directories(std::filesystem::path(At(c.link)).parent_path());
        chmod(At("/elsewhere").c_str(), 0700);
        ASSERT_EQ(symlink(At("/elsewhere").c_str(), At(c.link).c_str()), 0);
        HostProcess host(root_, OnTheLan(), space.Wrapper());
        EXPECT_FALSE(host.Started());
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_NE(host.Log().find("symbolic link"), std::string::npos) << host.Log();
        // The first check names the file or folder expected for this case; the second catches
        // anything written under another name.
        EXPECT_FALSE(Exists(c.target));
        EXPECT_TRUE(std::filesystem::is_empty(At("/elsewhere")));
    }
}

TEST_F(FilesTest, TheTokenAndTheKeyOfAnotherUserAreRefused) {
    REQUIRE_ROOT("to give files to another user");
    const passwd* other = getpwnam(kServiceUser);
    ASSERT_NE(other, nullptr);
    const std::string cert = At("/own-cert.pem");
    const std::string key = At("/own-key.pem");
    // A throwaway pair valid for two days; -nodes leaves the key without a passphrase, so nothing
    // has to ask for one.
    const Ran made = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.status, 0) << made.output;
    chmod(key.c_str(), 0600);
    struct Case {
        const char* name;
        std::string file;  // given to the other user
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"the token file", At("/token"), {"--token-file", At("/token")}},
        {"the TLS key", key, {"--tls-cert", cert, "--tls-key", key}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file under test changes hands. In the key's case the certificate keeps its
        // owner, so the refusal can only be about the key.
        ASSERT_EQ(chown(c.file.c_str(), other->pw_uid, other->pw_gid), 0);
        {
            HostProcess host(root_, c.args);
            EXPECT_FALSE(host.Started());
            EXPECT_EQ(host.Wait(), 1);
            EXPECT_NE(host.Log().find(c.file + " belongs to user " + std::to_string(other->pw_uid) +
                                      ": only this host's user or root may own it"),
                      std::string::npos)
                << host.Log();
        }
        // The same file of root's serves.
        ASSERT_EQ(chown(c.file.c_str(), 0, 0), 0);
        // Same root and arguments as the refused host, with only the owner changed, which shows
        // that ownership alone made the difference.
        HostProcess host(root_, c.args);
        EXPECT_TRUE(host.Started()) << host.Log();
        EXPECT_EQ(host.Stop(), 0);
    }
}

// A file outside the root, which only its owner may read.
void WriteOutside(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);
}

// The process of the host's first module, as its start-up lines name it, or 0.
pid_t ModuleProcess(const HostProcess& host) {
    const std::string log = host.Log();
    const std::string runs = "runs in process ";
    const size_t at = log.find(runs);
    return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(log.c_str() + at + runs.size()));
}

// The rights of the host's processes: the one that serves the network can't gain any (no new
// privileges, no capabilities), the module's keeps those that the platform's calls need.
void ExpectRightsOfTheProcesses(const HostProcess& host, uid_t uid) {
    const pid_t module = ModuleProcess(host);
    ASSERT_GT(module, 0) << host.Log();
    const pid_t launcher = ParentOf(module);
    EXPECT_EQ(ParentOf(launcher), host.Pid());
    const std::string ids = std::to_string(uid);
    const std::string uidLine = ids + "\t" + ids + "\t" + ids + "\t" + ids;
    for (const pid_t pid : {host.Pid(), launcher, module}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(StatusLine(pid, "Uid"), uidLine);
    }
    EXPECT_EQ(StatusLine(host.Pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(StatusLine(host.Pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(StatusLine(host.Pid(), "CapBnd"), "0000000000000000");
    EXPECT_EQ(StatusLine(module, "NoNewPrivs"), "0");
    if (uid == 0) {
        EXPECT_NE(StatusLine(module, "CapEff"), "0000000000000000") << "root's, for the scripts";
    }
}

TEST_F(FilesTest, WithUserTheHostAndItsServiceScriptsRunAsThatUser) {
    REQUIRE_ROOT("to start the host as root and have it become another user");
    const passwd* other = getpwnam(kServiceUser);
    ASSERT_NE(other, nullptr);
    const uid_t uid = other->pw_uid;
    const gid_t gid = other->pw_gid;
    // The script tells who ran it; the root is the service user's, as --user needs.
    ServiceScript("vexatunnel", "id -u > \"$VEXA_ROOT/ran-as\"; id -G >> \"$VEXA_ROOT/ran-as\"");
    ASSERT_EQ(
        RunCommand({"chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), root_}).status,
        0);
    {
        HostProcess host(root_, {"--user", kServiceUser});
        ASSERT_TRUE(host.Started()) << host.Log();
        const HostProcess::Answer set = host.Call("set", SetParams(true, "alice", false));
        EXPECT_EQ(set.status, 200) << set.text;
        EXPECT_EQ(set.body["success"], true) << set.text << host.Log();
        const std::string ranAs = ReadFile("/ran-as");
        EXPECT_EQ(ranAs.substr(0, ranAs.find('\n')), std::to_string(uid)) << ranAs;
        EXPECT_EQ(ranAs.find(" 0\n"), std::string::npos) << "not in root's group: " << ranAs;
        EXPECT_EQ(OwnerOf(At("/etc/vexa/ipv6tunnel.conf")), uid);
        EXPECT_EQ(OwnerOf(At("/run/webapi-host.lock")), uid);
        EXPECT_NE(host.Log().find(std::string("serving as user ") + kServiceUser),
                  std::string::npos)
            << host.Log();
        EXPECT_EQ(host.Log().find("running as root"), std::string::npos) << host.Log();
        ExpectRightsOfTheProcesses(host, uid);
        EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
    // Without --user, as root: said once.
    HostProcess root(root_);
    ASSERT_TRUE(root.Started()) << root.Log();
    const std::string log = root.Log();
    const std::string warning = "warning: running as root";
    const size_t said = log.find(warning);
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, said + 1), std::string::npos) << log;
    ExpectRightsOfTheProcesses(root, 0);
    EXPECT_EQ(root.Stop(), 0);
}

// The modules are loaded with the rights that the host started with, as its other files are
// read: a module in a folder that only root may enter is served by a host that becomes --user.
TEST_F(FilesTest, WithUserAModuleThatOnlyRootMayReadIsServed) {
    REQUIRE_ROOT("to start the host as root and have it become another user");
    const passwd* other = getpwnam(kServiceUser);
    ASSERT_NE(other, nullptr);
    const std::string folder = root_ + ".modules";
    const std::string module = folder + "/libwebapi-IPv6Tunnel.so";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::filesystem::copy_file(WEBAPI_MODULE, module);
    ASSERT_EQ(RunCommand({"chown", "-R", std::to_string(other->pw_uid), root_}).status, 0);
    {
        HostProcess host(root_, {"--user", kServiceUser, "--module", module});
        ASSERT_TRUE(host.Started()) << host.Log();
        const HostProcess::Answer get = host.Call("get");
        EXPECT_EQ(get.body["success"], true) << get.text << host.Log();
        EXPECT_EQ(host.Stop(), 0);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(FilesTest, TheProcessThatServesTheNetworkCannotReadTheRoot) {
    if (VEXA_EMULATED) {
        GTEST_SKIP() << "user-mode emulation has no Landlock";
    }
    // The token file is named through a folder link, which SIGHUP follows again. Pointed into
    // the root, at a file there that only the host's own rights would let it read, the token in
    // use stays: the process is confined, not merely careful.
    const std::string outside = root_ + "-outside";
    ASSERT_EQ(RunCommand({"mkdir", "-p", outside + "/tokens", At("/etc/vexa/secret")}).status, 0);
    WriteOutside(outside + "/tokens/token", "first-token-of-the-test\n");
    WriteFile("/etc/vexa/secret/token", "second-token-of-the-test\n", 0600);
    const std::string link = outside + "/current";
    ASSERT_EQ(symlink((outside + "/tokens").c_str(), link.c_str()), 0);
    HostProcess host(root_, {"--token-file", link + "/token"});
    ASSERT_TRUE(host.Started()) << host.Log();
    const Headers first = {{"Authorization", "Bearer first-token-of-the-test"}};
    const Headers second = {{"Authorization", "Bearer second-token-of-the-test"}};
    EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue), first).status, 200);
    // Re-read where it may read, a new file in the token's folder: the new token is taken.
    WriteOutside(outside + "/tokens/token.new", "third-token-of-the-test\n");
    ASSERT_EQ(rename((outside + "/tokens/token.new").c_str(), (outside + "/tokens/token").c_str()),
              0);
    kill(host.Pid(), SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string reread = "read the token file " + link + "/token again";
    while (host.Log().find(reread) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(host.Log().find(reread), std::string::npos) << host.Log();
    // Into the root: refused by the kernel.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(At("/etc/vexa/secret").c_str(), link.c_str()), 0);
    kill(host.Pid(), SIGHUP);
    const std::string refused = "Permission denied; the token in use stays";
    while (host.Log().find(refused) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(host.Log().find(refused), std::string::npos) << host.Log();
    EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue), second).status, 401);
    EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue),
                        {{"Authorization", "Bearer third-token-of-the-test"}})
                  .status,
              200);
    EXPECT_EQ(host.Stop(), 0) << host.Log();
    RunCommand({"rm", "-rf", outside});
}

// Covers an unknown name, root itself, and a real user who cannot get into the root. Each must end
// the host with status 1, and the log must give that case's own reason, so a start that fails for
// some other cause does not pass.
TEST_F(FilesTest, UserMustNameAUserWithoutRootsRightsWhoCanUseTheRoot) {
    REQUIRE_ROOT("--user needs the host started as root");
    struct Case {
        const char* user;
        const char* says;
    };
    const Case cases[] = {
        {"no-such-user-of-vexa", "--user no-such-user-of-vexa: no such user"},
        {"root", "--user root is root"},
        // The temporary root is root's, mode 0700.
        {kServiceUser, "(with --user, the root must be usable by nobody)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        HostProcess host(root_, {"--user", c.user});
        EXPECT_FALSE(host.Started());
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_NE(host.Log().find(c.says), std::string::npos) << host.Log();
    }
}

}  // namespace
