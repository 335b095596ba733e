// The brake on guessing tokens, with the time given by the test.
#include "api/token_brake.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = TokenBrake::Clock;

// Drives TokenBrake with time points made by hand, so nothing sleeps and each expected wait is
// exact. Most tests go through FailTimes, which asks Wait before it reports Failed, as a caller
// must, and passes the advancing time back for the next step. The tests show the limits under the
// default rules: five wrong tokens within a minute bring a wait of 60 s, which doubles up to 900
// s. Others set their own Rules to reach the table's bound and the constructor's checks, and the
// last one calls a single brake from eight threads.
const auto kStart = Clock::time_point() + std::chrono::hours(24);

boost::asio::ip::address Address(const std::string& text) {
    return boost::asio::ip::make_address(text);
}

const auto kGuesser = Address("192.0.2.7");
const auto kOther = Address("192.0.2.8");

// count wrong tokens from client, one a second from at; returns the time after the last.
Clock::time_point FailTimes(TokenBrake& brake, const boost::asio::ip::address& client,
                            Clock::time_point at, int count) {
    // Each attempt must find no wait, so this can't be used on an address that is braked. A count
    // of 0 does nothing and returns at unchanged.
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(brake.Wait(client, at), seconds(0)) << "wrong token " << i + 1;
        brake.Failed(client, at);
        at += seconds(1);
    }
    return at;
}

TEST(TokenBrake, FiveWrongTokensWithinAMinuteMakeThatAddressWait) {
    TokenBrake brake;
    Clock::time_point now = FailTimes(brake, kGuesser, kStart, 4);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(0)) << "four are not enough";
    now = FailTimes(brake, kGuesser, now, 1);
    // The fifth came at kStart + 4 s: the wait runs 60 s from then.
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(59));
    // At 5.5 s, 58.5 s of the wait are left, reported as 59; rounding down would tell the client
    // to come back too early.
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(4) + std::chrono::milliseconds(1500)),
              seconds(59))
        << "rounded up";
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(63) + std::chrono::milliseconds(1)),
              seconds(1));
    // The wait ends at 64 s exactly, that moment being free again.
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(64)), seconds(0));
    EXPECT_EQ(brake.Wait(kOther, now), seconds(0)) << "other addresses are not braked";
}

TEST(TokenBrake, WrongTokensSpreadOverMoreThanTheWindowNeverBrake) {
    TokenBrake brake;
    Clock::time_point now = kStart;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(brake.Wait(kGuesser, now), seconds(0)) << "wrong token " << i + 1;
        brake.Failed(kGuesser, now);
        // Tokens at 0, 15, 30, 45 and 60 s don't brake, so one that is exactly 60 s old has left
        // the window.
        now += seconds(15);  // five of them span exactly 60 s
    }
    // One more at once makes five within 46 s.
    now -= seconds(14);
    // The loop's last token came at 735 s and this one comes at 736 s; with those at 690, 705 and
    // 720 s that makes five.
    brake.Failed(kGuesser, now);
    EXPECT_GT(brake.Wait(kGuesser, now), seconds(0));
}

TEST(TokenBrake, EachWaitSoonAfterTheLastDoublesUpToFifteenMinutes) {
    TokenBrake brake;
    Clock::time_point now = kStart;
    // The fifth wait would be 960 s by doubling; the cap holds it at 900.
    for (const int expected : {60, 120, 240, 480, 900, 900, 900}) {
        SCOPED_TRACE(expected);
        // Taking off the second that FailTimes added gives the moment of the fifth wrong token,
        // when the whole wait is still ahead.
        now = FailTimes(brake, kGuesser, now, 5) - seconds(1);
        ASSERT_EQ(brake.Wait(kGuesser, now), seconds(expected));
        // Wrong tokens while it waits are not compared, and neither count nor lengthen it.
        brake.Failed(kGuesser, now + seconds(1));
        EXPECT_EQ(brake.Wait(kGuesser, now + seconds(1)), seconds(expected - 1));
        now += seconds(expected);
        EXPECT_EQ(brake.Wait(kGuesser, now), seconds(0));
    }
}

TEST(TokenBrake, AnAddressQuietForFifteenMinutesAfterItsWaitStartsAfresh) {
    TokenBrake brake;
    Clock::time_point now = FailTimes(brake, kGuesser, kStart, 5) - seconds(1);
    ASSERT_EQ(brake.Wait(kGuesser, now), seconds(60));
    // The wait ended at 64 s, and the next wrong token comes at 963 s, 899 s later. That first one
    // decides: the fifth falls at 967 s, past the 15 minutes, yet the wait still doubles.
    now += seconds(60) + minutes(15) - seconds(1);
    now = FailTimes(brake, kGuesser, now, 5) - seconds(1);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(120)) << "not quite quiet long enough";

    now += seconds(120) + minutes(15);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(0));
    EXPECT_EQ(brake.Size(), 0u) << "the stale record is dropped";
    now = FailTimes(brake, kGuesser, now, 5) - seconds(1);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(60));
}

TEST(TokenBrake, TheRightTokenForgetsTheWrongOnes) {
    TokenBrake brake;
    Clock::time_point now = FailTimes(brake, kGuesser, kStart, 4);
    brake.Passed(kGuesser);
    // Eight wrong tokens in eight seconds: without Passed between them, the fifth would have
    // braked.
    now = FailTimes(brake, kGuesser, now, 4);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(0));
    EXPECT_EQ(brake.Size(), 1u);
}

TEST(TokenBrake, AnIpv4MappedAddressIsItsIpv4Address) {
    TokenBrake brake;
    Clock::time_point now = FailTimes(brake, Address("192.0.2.7"), kStart, 3);
    // Three and two reach five only if both spellings share one record.
    now = FailTimes(brake, Address("::ffff:192.0.2.7"), now, 2);
    EXPECT_GT(brake.Wait(kGuesser, now), seconds(0));
    EXPECT_EQ(brake.Wait(Address("2001:db8::7"), now), seconds(0));
    FailTimes(brake, Address("2001:db8::7"), now, 1);
    EXPECT_EQ(brake.Size(), 2u);
}

TEST(TokenBrake, TheTableIsBoundedAndDropsTheAddressWhoseLastWrongTokenIsOldest) {
    TokenBrake::Rules rules;
    rules.addresses = 3;
    TokenBrake brake(rules);
    const auto a = Address("10.0.0.1");
    const auto b = Address("10.0.0.2");
    const auto c = Address("10.0.0.3");
    const auto d = Address("10.0.0.4");
    Clock::time_point now = FailTimes(brake, a, kStart, 4);
    now = FailTimes(brake, b, now, 4);
    now = FailTimes(brake, c, now, 4);
    now = FailTimes(brake, a, now, 0);
    // This is b's fifth, at 12 s, so b waits until 72 s. The last wrong tokens of a and c were at
    // 3 s and 11 s.
    brake.Failed(b, now);  // b's last is now the newest; a's is the oldest
    ASSERT_GT(brake.Wait(b, now), seconds(0));
    now = FailTimes(brake, d, now + seconds(1), 1);
    EXPECT_EQ(brake.Size(), 3u);
    // a was dropped, so four more of its wrong tokens don't brake it; c kept its four.
    now = FailTimes(brake, a, now, 4);
    EXPECT_EQ(brake.Wait(a, now), seconds(0));
    // Taking a in again needed room in a full table, and b must not be the one to go while its
    // wait runs.
    EXPECT_GT(brake.Wait(b, now), seconds(0)) << "still waits";
    EXPECT_EQ(brake.Size(), 3u);
}

TEST(TokenBrake, RefusesRulesItCannotKeep) {
    TokenBrake::Rules rules;
    rules.failures = 0;
    EXPECT_THROW(TokenBrake{rules}, std::invalid_argument);
    rules.failures = TokenBrake::kMaxFailures + 1;
    EXPECT_THROW(TokenBrake{rules}, std::invalid_argument);
    // The upper limit itself is allowed.
    rules.failures = TokenBrake::kMaxFailures;
    EXPECT_NO_THROW(TokenBrake{rules});
}

// Several threads at once, as the I/O threads use it; TSan builds check the locking.
TEST(TokenBrake, SeveralThreadsAtOnceEachBrakeTheirOwnAddresses) {
    // Eight threads with 16 addresses each make 128, which all fit in the first round; the second
    // has room for 20, so records are dropped while other threads are at work.
    for (const size_t kept : {size_t{128}, size_t{20}}) {
        SCOPED_TRACE(kept);
        TokenBrake::Rules rules;
        rules.addresses = kept;
        TokenBrake brake(rules);
        std::vector<std::thread> threads;
        // Each thread writes only its own element, and they are read after the join, so the counts
        // need no lock.
        std::vector<int> braked(8, 0);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&brake, &braked, t] {
                for (int i = 0; i < 200; ++i) {
                    const auto client =
                        Address("10.1." + std::to_string(t) + "." + std::to_string(i % 16));
                    // Time stands still at kStart, so no wait runs out and no wrong token leaves
                    // the window.
                    if (brake.Wait(client, kStart) > seconds(0)) {
                        ++braked[t];
                    } else {
                        brake.Failed(client, kStart);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(brake.Size(), std::min<size_t>(kept, 128));
        // With 20 places, the counts depend on which records the threads push out, so only the
        // full table has an exact number.
        if (kept == 128) {
            // Each address: 12 or 13 tries, of which the first five are compared.
            for (int t = 0; t < 8; ++t) {
                // 200 tries over 16 addresses give eight of them 13 and the other eight 12, thus
                // 64 + 56 = 120 braked tries.
                EXPECT_EQ(braked[t], 8 * (13 - 5) + 8 * (12 - 5)) << "thread " << t;
            }
        }
    }
}

}  // namespace
