// The stand-in reads a file again only when it changed, and never answers from a version that is
// gone: each file changed behind its back, by rename or in place, shows in the next "get"; an
// unchanged root costs no read at all; a write that changes nothing writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../../webapi/tests/loaded_module.h"
#include "temp_root.h"

namespace {

// Longer than the stand-in waits before it trusts a file's version to show the next change.
constexpr std::chrono::milliseconds kSettled{150};

class FileCacheTest : public TempRootTest {
protected:
    Json::Value Get() const {
        VEXA::APIRequest request{Json::Value(Json::objectValue)};
        VEXA::APIResponse response;
        Module().get(&request, &response);
        return response.GetOutcome() == VEXA::APIResponse::Outcome::Success
                   ? response.GetValue()
                   : Json::Value("error " + std::to_string(response.GetErrorCode()));
    }

    // Replaces the file by a new one renamed over it, as the stand-in's own writers do.
    void Rename(const std::string& appliancePath, const std::string& content) const {
        WriteFile(appliancePath + ".new", content, 0600);
        std::filesystem::rename(At(appliancePath + ".new"), At(appliancePath));
    }

    // Overwrites the file in place, same size, and puts its modification time back: only the
    // change time tells.
    void InPlace(const std::string& appliancePath, const std::string& content) const {
        struct stat before;
        ASSERT_EQ(stat(At(appliancePath).c_str(), &before), 0);
        ASSERT_EQ(static_cast<size_t>(before.st_size), content.size());
        const int fd = open(At(appliancePath).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }

    // Read system calls of this process so far.
    static long ReadCalls() {
        std::ifstream io("/proc/self/io");
        std::string line;
        while (std::getline(io, line)) {
            if (line.rfind("syscr: ", 0) == 0) {
                return std::stol(line.substr(7));
            }
        }
        return -1;
    }
};

std::string Record(const char* username) {
    TunnelConfig config;
    memset(&config, 0, sizeof(config));
    strcpy(config.username, username);
    return std::string(reinterpret_cast<const char*>(&config), sizeof(config));
}

std::string List(int priority) {
    return R"([{"class":"ipv6tunnel","ifname":"tun","priority":)" + std::to_string(priority) + "}]";
}

TEST_F(FileCacheTest, EachFileChangedBehindItsBackShowsInTheNextGet) {
    struct Case {
        const char* file;
        std::string before;
        std::string after;
        const char* key;  // of the answer that shows the file
        Json::Value shownBefore;
        Json::Value shownAfter;
    };
    const Case cases[] = {
        {"/etc/vexa/ipv6tunnel.conf", Record("alice"), Record("bobby"), "tunnel_username", "alice",
         "bobby"},
        {"/run/vexa/services/vexatunnel", "started\n", "stopped\n", "tunnel_enable", true, false},
        {"/tmp/ipv6tunnel_info", "is_default_gateway=yes\n", "is_default_gateway=nah\n",
         "is_default_gateway", true, false},
        {"/etc/vexa/gateways-v6.json", List(0), List(1), "is_default_gateway", true, false},
    };
    using Change = std::function<void(const std::string&, const std::string&)>;
    const Change rename = [this](const std::string& file, const std::string& content) {
        Rename(file, content);
    };
    const Change inPlace = [this](const std::string& file, const std::string& content) {
        InPlace(file, content);
    };
    struct Way {
        const char* name;
        Change change;
        bool settled;  // the first "get" comes after the file's version settled
    };
    for (const Way& way : {Way{"renamed", rename, true}, Way{"in place", inPlace, true},
                           Way{"in place, just after it was written", inPlace, false}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + " " + way.name);
            TearDown();
            SetUp();
            // The tunnel runs, so the key file counts; every file but the one changed is fixed.
            WriteFile("/run/vexa/services/vexatunnel", "started\n");
            WriteFile(c.file, c.before, 0600);
            if (way.settled) {
                std::this_thread::sleep_for(kSettled);
            }
            EXPECT_EQ(Get()[c.key], c.shownBefore);
            EXPECT_EQ(Get()[c.key], c.shownBefore);
            way.change(c.file, c.after);
            EXPECT_EQ(Get()[c.key], c.shownAfter);
        }
    }
}

TEST_F(FileCacheTest, AnUnchangedRootIsNotReadAgain) {
    WriteFile("/etc/vexa/ipv6tunnel.conf", Record("alice"), 0600);
    WriteFile("/run/vexa/services/vexatunnel", "started\n");
    WriteFile("/tmp/ipv6tunnel_info", "is_default_gateway=yes\n");
    WriteFile("/etc/vexa/gateways-v6.json", List(0));
    std::this_thread::sleep_for(kSettled);
    ASSERT_EQ(Get()["tunnel_username"], "alice");
    const long before = ReadCalls();
    ASSERT_GE(before, 0);
    constexpr int kGets = 100;
    for (int i = 0; i < kGets; ++i) {
        ASSERT_EQ(Get()["tunnel_username"], "alice");
    }
    // The reading of /proc/self/io itself, and a user-mode emulator's own reads (a dozen seen):
    // far fewer than one per "get", which a read of the root would make.
    const long unchanged = ReadCalls() - before;
    EXPECT_LT(unchanged, kGets / 4);

    // What reading the count costs by itself, to tell the reads of a "get" from it.
    const long probe = ReadCalls();
    const long probeCost = ReadCalls() - probe;
    Rename("/etc/vexa/ipv6tunnel.conf", Record("bobby"));
    const long again = ReadCalls();
    EXPECT_EQ(Get()["tunnel_username"], "bobby");
    EXPECT_GT(ReadCalls() - again, probeCost);  // the changed record was read
}

TEST_F(FileCacheTest, AWriteThatChangesNothingLeavesTheFileAlone) {
    TunnelConfig record;
    memset(&record, 0, sizeof(record));
    strcpy(record.username, "alice");
    struct Case {
        const char* name;
        const char* file;
        std::function<int()> write;
    };
    const Case cases[] = {
        {"the same record", "/etc/vexa/ipv6tunnel.conf",
         [&] { return VEXATunnelConfigSet(&record); }},
        {"the same key value", "/tmp/ipv6tunnel_info",
         [] {
             return VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0);
         }},
        {"a stop of a stopped service", "/run/vexa/services/other",
         [] { return VLIBServiceStop("other", 0); }},
        {"a start of a started service", "/run/vexa/services/vexatunnel",
         [] { return VLIBServiceStart("vexatunnel", 0); }},
    };
    ASSERT_EQ(VEXATunnelConfigSet(&record), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0), 0);
    ASSERT_EQ(VLIBServiceStop("other", 0), 0);
    ASSERT_EQ(VLIBServiceStart("vexatunnel", 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before;
        ASSERT_EQ(stat(At(c.file).c_str(), &before), 0);
        const std::string content = ReadFile(c.file);
        EXPECT_EQ(c.write(), 0);
        struct stat after;
        ASSERT_EQ(stat(At(c.file).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(ReadFile(c.file), content);
    }
    // A write that does change something replaces the file.
    struct stat before;
    ASSERT_EQ(stat(At("/run/vexa/services/vexatunnel").c_str(), &before), 0);
    ASSERT_EQ(VLIBServiceStop("vexatunnel", 0), 0);
    struct stat after;
    ASSERT_EQ(stat(At("/run/vexa/services/vexatunnel").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile("/run/vexa/services/vexatunnel"), "stopped\n");
}

}  // namespace
