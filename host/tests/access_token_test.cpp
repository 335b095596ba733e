// The access token on its own: compared whole, replaced while other threads check against it.
#include "api/access_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kFirst[] = "first-t0ken-0123456789";
constexpr char kSecond[] = "second-t0ken-abcdefghij";

TEST(AccessToken, OnlyTheWholeTokenMatches) {
    const AccessToken token(kFirst);
    EXPECT_TRUE(token.Needed());
    EXPECT_TRUE(token.Matches(kFirst));
    const std::string first = kFirst;
    for (const std::string& wrong :
         {std::string(), first.substr(0, first.size() - 1), first + "9", "x" + first.substr(1),
          first.substr(0, 5) + "X" + first.substr(6), first + '\0', std::string(kSecond)}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(token.Matches(wrong));
    }
}

TEST(AccessToken, NoTokenNeededMatchesNothing) {
    AccessToken token;
    EXPECT_FALSE(token.Needed());
    EXPECT_FALSE(token.Matches(""));
    token.Set(kFirst);
    EXPECT_TRUE(token.Needed());
    token.Set("");
    EXPECT_FALSE(token.Needed());
    EXPECT_FALSE(token.Matches(kFirst));
}

// Set while other threads check, as SIGHUP's re-read does while serving; TSan builds check the
// locking. Once Set returns, every check on any thread sees the new token.
TEST(AccessToken, ReplacedWhileOthersCheck) {
    AccessToken token(kFirst);
    std::atomic<int> phase{0};  // 0: flipping; 1: the second is set for good; 2: done
    std::atomic<int> stale{0};
    std::atomic<long> checks{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t) {
        checkers.emplace_back([&] {
            while (phase != 2) {
                const bool settled = phase == 1;
                const bool second = token.Matches(kSecond);
                if (settled && (!second || token.Matches(kFirst))) {
                    ++stale;
                }
                ++checks;
            }
        });
    }
    for (int i = 0; i < 2000 || checks < 1000; ++i) {
        token.Set(i % 2 == 0 ? kSecond : kFirst);
    }
    token.Set(kSecond);
    phase = 1;
    const long before = checks;
    while (checks < before + 1000) {
        std::this_thread::yield();
    }
    phase = 2;
    for (std::thread& checker : checkers) {
        checker.join();
    }
    EXPECT_EQ(stale.load(), 0);
}

}  // namespace
