// The tunnel configuration store: factory settings, round trips, refused and corrupt records,
// links, file mode and the on/off state.
#include <sys/stat.h>
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>

#include <cstring>
#include <set>

#include "temp_root.h"

namespace {

// An appliance path: ReadFile and WriteFile put it under the root themselves, while direct system
// and filesystem calls need At(kStore).
constexpr char kStore[] = "/etc/vexa/ipv6tunnel.conf";

TunnelConfig Account(const char* isp, const char* username, const char* password) {
    TunnelConfig config;
    // Records are compared byte for byte, so the bytes after each text's end must be zero too. The
    // texts must fit their fields with the ending zero, which strcpy doesn't check.
    memset(&config, 0, sizeof(config));
    strcpy(config.isp, isp);
    strcpy(config.username, username);
    strcpy(config.password, password);
    return config;
}

std::string Bytes(const TunnelConfig& config) {
    return std::string(reinterpret_cast<const char*>(&config), sizeof(config));
}

class TunnelStoreTest : public TempRootTest {};

TEST_F(TunnelStoreTest, ReadsFactorySettingsWhileNothingIsStored) {
    TunnelConfig config;
    // The filler proves that the call writes the whole record: factory settings are all zero
    // bytes, not a struct left untouched.
    memset(&config, 0x5a, sizeof(config));
    EXPECT_EQ(VEXATunnelConfigGet(&config), 0);
    EXPECT_EQ(Bytes(config), std::string(sizeof(config), '\0'));
}

TEST_F(TunnelStoreTest, KeepsTheRecordByteForByteInAPrivateFile) {
    TunnelConfig written = Account("provider", "alice", "s3cret");
    written.anonymous = 1;
    ASSERT_EQ(VEXATunnelConfigSet(&written), 0);
    TunnelConfig read;
    EXPECT_EQ(VEXATunnelConfigGet(&read), 0);
    EXPECT_EQ(Bytes(read), Bytes(written));
    EXPECT_EQ(ReadFile(kStore), Bytes(written));

    struct stat info;
    ASSERT_EQ(stat(At(kStore).c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second write replaces the first and leaves no temporary file behind: the folder holds the
    // store and its lock file.
    const TunnelConfig second = Account("other", "bob", "");
    ASSERT_EQ(VEXATunnelConfigSet(&second), 0);
    EXPECT_EQ(ReadFile(kStore), Bytes(second));
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(At("/etc/vexa"))) {
        names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, (std::set<std::string>{".ipv6tunnel.conf.lock", "ipv6tunnel.conf"}));
}

TEST_F(TunnelStoreTest, ACorruptStoreReadsAsAFailureAndLeavesTheRecordAlone) {
    const std::string good = Bytes(Account("isp", "user", "pw"));
    // In the 545 bytes the provider takes 1 to 256, the user name 257 to 512 and the password 513
    // to 544. Each memset fills one field to its last byte, leaving no zero to end the text.
    std::string unterminatedIsp = good;
    memset(&unterminatedIsp[1], 'x', 256);
    std::string unterminatedPassword = good;
    memset(&unterminatedPassword[513], 'p', 32);
    struct Case {
        const char* name;
        std::string content;
    };
    // One byte under and one byte over 545 both fail, so the size must match exactly. An empty
    // file fails too, whereas a missing one reads as factory settings.
    for (const Case& c : {Case{"short", good.substr(0, 544)}, Case{"long", good + "x"},
                          Case{"empty", ""}, Case{"provider without its end", unterminatedIsp},
                          Case{"password without its end", unterminatedPassword}}) {
        SCOPED_TRACE(c.name);
        WriteFile(kStore, c.content, 0600);
        TunnelConfig config;
        memset(&config, 0x5a, sizeof(config));
        EXPECT_EQ(VEXATunnelConfigGet(&config), -1);
        // A failed read leaves the caller's struct as it was, filler included.
        EXPECT_EQ(Bytes(config), std::string(sizeof(config), '\x5a'));
    }
    // Something that isn't a regular file at the store's path.
    std::filesystem::remove(At(kStore));
    std::filesystem::create_directory(At(kStore));
    TunnelConfig config;
    EXPECT_EQ(VEXATunnelConfigGet(&config), -1);
}

TEST_F(TunnelStoreTest, RefusesARecordWithoutTextEnds) {
    const TunnelConfig stored = Account("isp", "user", "pw");
    // A good record goes in first, so that the refused write can be seen to leave it in place.
    ASSERT_EQ(VEXATunnelConfigSet(&stored), 0);
    TunnelConfig bad = stored;
    memset(bad.password, 'p', sizeof(bad.password));
    EXPECT_EQ(VEXATunnelConfigSet(&bad), -1);
    EXPECT_EQ(ReadFile(kStore), Bytes(stored));
}

TEST_F(TunnelStoreTest, NeverFollowsALinkAtItsPath) {
    WriteFile("/victim", "precious");
    // The link needs its parent folder, which no earlier call in this test has created.
    std::filesystem::create_directories(At("/etc/vexa"));
    ASSERT_EQ(symlink(At("/victim").c_str(), At(kStore).c_str()), 0);
    TunnelConfig config;
    EXPECT_EQ(VEXATunnelConfigGet(&config), -1);

    const TunnelConfig written = Account("isp", "user", "pw");
    // Reading through the link fails, but writing succeeds: the link itself is replaced by a
    // regular file, and its target keeps its content.
    ASSERT_EQ(VEXATunnelConfigSet(&written), 0);
    EXPECT_EQ(ReadFile("/victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(At(kStore)));
    EXPECT_EQ(ReadFile(kStore), Bytes(written));
}

// The result of a get carries the state as well: -1 for a failure, 0 for off and 1 for on. It is 1
// here with no record stored, so the state doesn't depend on the record.
TEST_F(TunnelStoreTest, IsOnFromASuccessfulStartOfTheTunnelServiceUntilItsStop) {
    TunnelConfig config;
    EXPECT_EQ(VEXATunnelConfigGet(&config), 0);
    ASSERT_EQ(VLIBServiceStart("vexatunnel", 0), 0);
    EXPECT_EQ(VEXATunnelConfigGet(&config), 1);
    ASSERT_EQ(VLIBServiceStop("vexatunnel", 0), 0);
    EXPECT_EQ(VEXATunnelConfigGet(&config), 0);

    ASSERT_EQ(VLIBServiceStart("vexatunnel", 0), 0);
    // The service is on from the simulated start when the script appears. Its failing start
    // records stopped, so the tunnel reads as off although no stop was called.
    ServiceScript("vexatunnel", "exit 1");
    EXPECT_EQ(VLIBServiceStart("vexatunnel", 0), -1);
    EXPECT_EQ(VEXATunnelConfigGet(&config), 0);
}

}  // namespace
