// The module on the stand-in with "get"s and "set"s of many threads of one process at once, and
// the operator's gateway list replaced meanwhile: every call answers, and every answer is one
// that some state of the files gives. Run under ThreadSanitizer as well.
#include <vexa/webapi.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "../../webapi/tests/loaded_module.h"
#include "temp_root.h"

namespace {

class ConcurrentPlatformTest : public TempRootTest {};

std::string Call(APIHandler handler, const Json::Value& params, Json::Value& value) {
    VEXA::APIRequest request(params);
    VEXA::APIResponse response;
    handler(&request, &response);
    value = response.GetValue();
    return response.GetOutcome() == VEXA::APIResponse::Outcome::Success
               ? "ok"
               : "error " + std::to_string(response.GetErrorCode());
}

TEST_F(ConcurrentPlatformTest, ParallelGetsAndSetsAllAnswerWithStatesTheFilesHeld) {
    constexpr int kReaders = 6;
    constexpr int kWriters = 2;
    constexpr int kSetsPerWriter = 15;
    constexpr int kListChanges = 30;
    Json::Value ignored;
    // This set comes before the threads start, so that no reader meets the factory settings, whose
    // empty user name is neither "alice" nor "bob".
    ASSERT_EQ(Call(Module().set, SetParams(true, "alice", true), ignored), "ok");

    // Counts the two writers and the list changer, 3 in all; the readers go on until it reaches 0.
    std::atomic<int> writing{kWriters + 1};
    // Each thread has its own slot, so no lock is needed: 0 to 5 for the readers, 6 and 7 for the
    // writers, 8 for the list changer. They are read only after the joins.
    std::vector<std::string> failures(kReaders + kWriters + 1);
    std::vector<int> gets(kReaders, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            const std::set<std::string> names{"alice", "bob"};
            // The second condition gives a reader that starts late at least one get.
            while (writing.load() > 0 || gets[r] == 0) {
                Json::Value value;
                const std::string answer =
                    Call(Module().get, Json::Value(Json::objectValue), value);
                ++gets[r];
                // Which values are current depends on timing, so the two flags are checked for
                // their type only.
                if (answer != "ok" || names.count(value["tunnel_username"].asString()) == 0 ||
                    !value["tunnel_enable"].isBool() || !value["is_default_gateway"].isBool()) {
                    failures[r] = answer + " " + value.toStyledString();
                    return;
                }
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            // A writer ends at its first failed set but still reaches the decrement below; without
            // it the readers would loop forever.
            for (int i = 0; i < kSetsPerWriter && failures[kReaders + w].empty(); ++i) {
                Json::Value value;
                // At the same i the two writers store different names: for i = 0 writer 0 sets
                // "alice" and writer 1 "bob".
                const std::string answer =
                    Call(Module().set, SetParams(true, (i + w) % 2 ? "bob" : "alice", i % 3 == 0),
                         value);
                if (answer != "ok") {
                    failures[kReaders + w] = "set " + std::to_string(i) + ": " + answer;
                }
            }
            --writing;
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kListChanges; ++i) {
            const std::string list = R"([{"class":"ipv6tunnel","ifname":"tun","priority":)" +
                                     std::to_string(i % 2) + "}]";
            // The list is written under another name and renamed over the old one, so a reader
            // finds a whole list, old or new.
            WriteFile("/etc/vexa/gateways-v6.json.new", list, 0600);
            std::filesystem::rename(At("/etc/vexa/gateways-v6.json.new"),
                                    At("/etc/vexa/gateways-v6.json"));
        }
        --writing;
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "thread " << i;
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_GT(gets[r], 0);
    }
}

}  // namespace
