// The module as the host sees it: the table, the exported symbols and the entry functions.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "elf_symbols.h"
#include "module_test.h"

namespace {

constexpr char kApi[] = "VEXA.Core.Network.IPv6Tunnel";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VEXA_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ApiTable, HandsOutTheSameTableWithGetThenSetOfVersionOne) {
    const LoadedModule& module = Module();
    using GetTable = const APITableEntry* (*)();
    auto getTable = reinterpret_cast<GetTable>(dlsym(module.handle, "GetAPITable"));
    ASSERT_NE(getTable, nullptr);
    EXPECT_EQ(getTable(), getTable());
    EXPECT_EQ(getTable(), dlsym(module.handle, "gTable"));

    ASSERT_EQ(module.rows.size(), 2u);
    for (const APITableEntry& row : module.rows) {
        EXPECT_STREQ(row.api, kApi);
        EXPECT_EQ(row.version, 1);
        EXPECT_NE(row.handler, nullptr);
    }
    EXPECT_STREQ(module.rows[0].method, "get");
    EXPECT_STREQ(module.rows[1].method, "set");
    EXPECT_EQ(module.rows[0].handler,
              dlsym(module.handle, "_Z3GetPN4VEXA10APIRequestEPNS_11APIResponseE"));
    EXPECT_EQ(module.rows[1].handler,
              dlsym(module.handle, "_Z3SetPN4VEXA10APIRequestEPNS_11APIResponseE"));
}

TEST(ApiTable, BuiltFileExportsExactlyTheTableAndEntryFunctions) {
    const ElfExports exports = ReadElfExports(MODULE_PATH);
    ASSERT_TRUE(exports.ok) << exports.error;
    EXPECT_TRUE(exports.sharedObject);
    EXPECT_FALSE(exports.textRelocations);

    std::set<std::string> names;
    for (const auto& symbol : exports.defined) {
        names.insert(symbol.first);
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "GetAPITable",
                         "gTable",
                         "_Z3GetPN4VEXA10APIRequestEPNS_11APIResponseE",
                         "_Z3SetPN4VEXA10APIRequestEPNS_11APIResponseE",
                     }));

    // Three rows of four pointer-wide fields: 48 bytes on a 32-bit target. AddressSanitizer
    // pads globals with a red zone that the symbol's size includes.
    const uint64_t pointer = exports.is32Bit ? 4 : 8;
    if (kAddressSanitizer) {
        EXPECT_GE(exports.defined.at("gTable"), 3 * 4 * pointer);
        return;
    }
    EXPECT_EQ(exports.defined.at("gTable"), 3 * 4 * pointer);
    EXPECT_EQ(exports.defined.at("gTable"), 3 * sizeof(APITableEntry));
    if (exports.is32Bit) {
        EXPECT_EQ(sizeof(APITableEntry), 16u);
        EXPECT_EQ(exports.defined.at("gTable"), 48u);
    }
}

// The records exchanged with the platform have the same bytes on every target.
TEST(ApiTable, RecordLayoutsAreThoseOfTheTarget) {
    EXPECT_EQ(sizeof(TunnelConfig), 545u);
    EXPECT_EQ(offsetof(TunnelConfig, anonymous), 0u);
    EXPECT_EQ(offsetof(TunnelConfig, isp), 1u);
    EXPECT_EQ(offsetof(TunnelConfig, username), 257u);
    EXPECT_EQ(offsetof(TunnelConfig, password), 513u);
    EXPECT_EQ(sizeof(IPv6AddrInfo), 60u);
    EXPECT_EQ(sizeof(APITableEntry), 4 * sizeof(void*));
}

class EntryFunction : public ModuleTest {};

TEST_F(EntryFunction, AnswersOnlyThroughTheResponseAndLeavesTheRequestAlone) {
    const Json::Value params = [] {
        Json::Value p(Json::objectValue);
        p["tunnel_username"] = "alice";
        return p;
    }();
    VEXA::APIRequest request(params);
    VEXA::APIResponse response;
    Module().set(&request, &response);
    EXPECT_EQ(response.GetOutcome(), VEXA::APIResponse::Outcome::Success);
    EXPECT_TRUE(response.GetValue().isNull());
    // The request is only asked, never changed: asked again, it answers the same.
    EXPECT_TRUE(request.HasParam("tunnel_username"));
    EXPECT_EQ(request.GetParam("tunnel_username", Json::Value()).asString(), "alice");
}

// An exception from any call passes out of the entry function, with the stack objects released
// (the network client's destructor is seen) and nothing more said on the response.
TEST_F(EntryFunction, LetsExceptionsPassAfterReleasingWhatItMade) {
    struct Case {
        const char* throwIn;
        bool set;
    };
    for (const Case& c : {Case{"NetClient", false}, Case{"GetGatewayListData", false},
                          Case{"VEXATunnelConfigGet", false}, Case{"VEXALnxV6IPGet", true},
                          Case{"SetSuccess", false}, Case{"HasParam", true}, Case{"GetParam", true},
                          Case{"VEXATunnelConfigSet", true}, Case{"VLIBCFileSetKeyValue", true},
                          Case{"VLIBServiceStop", true}, Case{"VLIBServiceStart", true}}) {
        SCOPED_TRACE(c.throwIn);
        SetUp();
        Script().throwIn = c.throwIn;
        Script().stored = testdouble::Record(0, "isp", "alice", "secret");
        Json::Value params(Json::objectValue);
        params["tunnel_enable"] = true;
        EXPECT_THROW(c.set ? Set(params) : Get(), std::runtime_error);
        const Calls& calls = Recorded();
        // Nothing follows the throwing call but the release of a client it was made in.
        const bool inClient = std::string(c.throwIn) == "GetGatewayListData";
        ASSERT_GE(calls.size(), inClient ? 2u : 1u);
        if (inClient) {
            EXPECT_EQ(calls.back(), "~NetClient()");
        }
        const std::string thrower = calls[calls.size() - (inClient ? 2 : 1)];
        EXPECT_EQ(thrower.compare(0, strlen(c.throwIn), c.throwIn), 0) << thrower;
        // A client whose constructor threw was never made, so it is not destroyed either.
        const bool constructed = std::string(c.throwIn) != "NetClient";
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "NetClient()"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "~NetClient()"), constructed ? 1 : 0);
    }
}

TEST_F(EntryFunction, LetsAJsonConversionErrorPassWithNothingWritten) {
    for (const char* name : {"tunnel_enable", "is_default_gateway", "tunnel_auth"}) {
        SCOPED_TRACE(name);
        SetUp();
        Json::Value params(Json::objectValue);
        Script().stored = testdouble::Record(0, "isp", "alice", "secret");
        params[name] = "not a flag";
        EXPECT_THROW(Set(params), Json::Exception);
        EXPECT_TRUE(Written().empty());
        EXPECT_EQ(Recorded().back(), std::string("GetParam(") + name + ", null)");
    }
    for (const char* name : {"tunnel_username", "tunnel_password", "tunnel_isp"}) {
        SCOPED_TRACE(name);
        SetUp();
        Json::Value params(Json::objectValue);
        Script().stored = testdouble::Record(0, "isp", "alice", "secret");
        params[name] = 12;
        EXPECT_THROW(Set(params), Json::Exception);
        EXPECT_TRUE(Written().empty());
    }
}

}  // namespace
