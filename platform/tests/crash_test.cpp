// Writers of the store and of a key file killed at random points leave the old or the new
// contents, never a torn file, and no temporary file outlives the next write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "temp_root.h"

namespace {

TunnelConfig Filled(char c) {
    TunnelConfig config;
    // Clears any padding too, since the test compares whole records as bytes. The fills below stop
    // one short of each field, which keeps the final zero that VEXATunnelConfigSet requires.
    memset(&config, 0, sizeof(config));
    memset(config.isp, c, sizeof(config.isp) - 1);
    memset(config.username, c, sizeof(config.username) - 1);
    memset(config.password, c, sizeof(config.password) - 1);
    return config;
}

class CrashTest : public TempRootTest {
protected:
    // Hidden names are included, so lock files and leftover temporary files show up.
    std::set<std::string> Names(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(At(folder))) {
            names.insert(entry.path().filename());
        }
        return names;
    }
};

TEST_F(CrashTest, AKilledWriterLeavesTheOldOrTheNewContents) {
    const TunnelConfig a = Filled('a');
    const TunnelConfig b = Filled('b');
    const std::string bytesA(reinterpret_cast<const char*>(&a), sizeof(a));
    const std::string bytesB(reinterpret_cast<const char*>(&b), sizeof(b));
    ASSERT_EQ(VEXATunnelConfigSet(&a), 0);
    // The loop below never writes "kept", so its survival shows that rewriting one key carries the
    // others along.
    ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "kept", "1", 0), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0), 0);

    // The fixed seed repeats the same delays in each run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child has no way out of this loop but the kill. It starts with b and "no", so
            // the first round already changes both files.
            for (unsigned n = 0;; ++n) {
                VEXATunnelConfigSet(n % 2 ? &a : &b);
                VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway",
                                     n % 2 ? "yes" : "no", 0);
            }
        }
        usleep(std::uniform_int_distribution<unsigned>(200, 5000)(random));
        kill(writer, SIGKILL);
        // The writer must be gone before the files are read, or they could still change between
        // the checks.
        ASSERT_EQ(waitpid(writer, nullptr, 0), writer);

        const std::string store = ReadFile("/etc/vexa/ipv6tunnel.conf");
        EXPECT_TRUE(store == bytesA || store == bytesB)
            << "round " << round << ": torn store of " << store.size() << " bytes";
        const std::string keys = ReadFile("/tmp/ipv6tunnel_info");
        EXPECT_TRUE(keys == "kept=1\nis_default_gateway=yes\n" ||
                    keys == "kept=1\nis_default_gateway=no\n")
            << "round " << round << ": " << keys;
        TunnelConfig read;
        // 0 means a readable record with the service off, as this test never starts it; a
        // malformed record would give -1.
        EXPECT_EQ(VEXATunnelConfigGet(&read), 0);

        // The next write of each file takes whatever the killed writer left.
        ASSERT_EQ(VEXATunnelConfigSet(&a), 0);
        ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0), 0);
        // The exact set matters: the lock file stays between writes, while a temporary file of the
        // killed writer must have gone.
        EXPECT_EQ(Names("/etc/vexa"),
                  (std::set<std::string>{".ipv6tunnel.conf.lock", "ipv6tunnel.conf"}))
            << "round " << round;
        EXPECT_EQ(Names("/tmp"),
                  (std::set<std::string>{".ipv6tunnel_info.lock", "ipv6tunnel_info"}))
            << "round " << round;
    }
}

}  // namespace
