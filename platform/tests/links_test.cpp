// Links planted at folders below the root: nothing is written or read through them, and the
// files they point at stay as they were. The root itself may be a link.
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexanetwork/netclient.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "temp_root.h"

namespace {

TunnelConfig Record(const char* username) {
    TunnelConfig config;
    memset(&config, 0, sizeof(config));
    strcpy(config.username, username);
    return config;
}

class LinksTest : public TempRootTest {
protected:
    // Every file below /outside, by path, with its contents.
    std::map<std::string, std::string> Outside() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(At("/outside"))) {
            const std::string path = entry.path().string().substr(root_.size());
            files[path] = entry.is_regular_file() ? ReadFile(path) : "(folder)";
        }
        return files;
    }
};

TEST_F(LinksTest, ALinkAtAFolderBelowTheRootIsNeverWrittenOrReadThrough) {
    const TunnelConfig planted = Record("planted");
    const std::string plantedBytes(reinterpret_cast<const char*>(&planted), sizeof(planted));
    struct Case {
        const char* link;  // planted at this appliance path, pointing at /outside
        std::function<int()> call;
        int result;
    };
    const TunnelConfig written = Record("written");
    TunnelConfig read;
    vexanetwork::dbus::NetClient client;
    Json::Value query(Json::objectValue);
    query["type"] = "GTYPE_V6";
    Json::Value list;
    const Case cases[] = {
        {"/etc/vexa", [&] { return VEXATunnelConfigSet(&written); }, -1},
        {"/etc/vexa", [&] { return VEXATunnelConfigGet(&read); }, -1},
        {"/etc", [&] { return VEXATunnelConfigSet(&written); }, -1},
        {"/run/vexa", [] { return VLIBServiceStart("vexatunnel", 0); }, -1},
        {"/run/vexa/services", [] { return VLIBServiceStop("vexatunnel", 0); }, -1},
        // The state that the link would show is not read: the tunnel reads as off.
        {"/run/vexa", [&] { return VEXATunnelConfigGet(&read); }, 0},
        {"/etc/vexa/services", [] { return VLIBServiceStart("vexatunnel", 0); }, -1},
        {"/tmp",
         [] { return VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "no", 0); },
         -1},
        {"/etc/vexa", [&] { return client.GetGatewayListData(query, list); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TearDown();
        SetUp();
        // What the link leads to: a record, a started service, a key file, a list, a script.
        WriteFile("/outside/ipv6tunnel.conf", plantedBytes, 0600);
        WriteFile("/outside/vexa/ipv6tunnel.conf", plantedBytes, 0600);
        WriteFile("/outside/services/vexatunnel", "started\n");
        WriteFile("/outside/ipv6tunnel_info", "is_default_gateway=yes\n");
        WriteFile("/outside/gateways-v6.json", "[]");
        WriteFile("/outside/vexatunnel", "#!/bin/sh\ntouch \"$VEXA_ROOT/ran\"\n", 0755);
        const auto before = Outside();
        const std::filesystem::path link = At(c.link);
        std::filesystem::create_directories(link.parent_path());
        ASSERT_EQ(symlink(At("/outside").c_str(), link.c_str()), 0);

        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(Outside(), before);
        EXPECT_FALSE(Exists("/ran"));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
}

TEST_F(LinksTest, TheRootItselfMayBeALink) {
    const std::string link = root_ + "-link";
    ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
    setenv("VEXA_ROOT", link.c_str(), 1);
    const TunnelConfig written = Record("alice");
    EXPECT_EQ(VEXATunnelConfigSet(&written), 0);
    EXPECT_EQ(VLIBServiceStart("vexatunnel", 0), 0);
    TunnelConfig read;
    EXPECT_EQ(VEXATunnelConfigGet(&read), 1);
    EXPECT_STREQ(read.username, "alice");
    EXPECT_EQ(ReadFile("/run/vexa/services/vexatunnel"), "started\n");
    unlink(link.c_str());
}

}  // namespace
