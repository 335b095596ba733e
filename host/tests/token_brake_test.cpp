// The brake on guessing tokens, with the time given by the test: per address, per IPv6 prefix,
// and in a bounded table.
#include "api/token_brake.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = TokenBrake::Clock;

// A fixed time, moved on by hand in each test. Nothing here sleeps, and a wait of fifteen minutes
// can be checked to the second.
const auto kStart = Clock::time_point() + std::chrono::hours(24);

boost::asio::ip::address Address(const std::string& text) {
    // make_address throws on text that is no address, so a mistyped one can't pass for some other
    // client.
    return boost::asio::ip::make_address(text);
}

const auto kGuesser = Address("192.0.2.7");
const auto kOther = Address("192.0.2.8");

// count wrong tokens from client, one a second from at; returns the time after the last.
Clock::time_point FailTimes(TokenBrake& brake, const boost::asio::ip::address& client,
                            Clock::time_point at, int count) {
    // Asks before each wrong token, as a caller of the brake would, so the client must not be
    // waiting at any of the count tries. Five from kStart come at 0, 1, 2, 3 and 4 s and return 5
    // s. Tests that need the time of the last one, where a wait begins, subtract a second.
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
    // At 5.5 s the wait that ends at 64 s has 58.5 s left. Rounding down would tell a client to
    // come back while it is still braked.
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(4) + std::chrono::milliseconds(1500)),
              seconds(59))
        << "rounded up";
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(63) + std::chrono::milliseconds(1)),
              seconds(1));
    // The end itself no longer belongs to the wait.
    EXPECT_EQ(brake.Wait(kGuesser, kStart + seconds(64)), seconds(0));
    EXPECT_EQ(brake.Wait(kOther, now), seconds(0)) << "other addresses are not braked";
}

TEST(TokenBrake, WrongTokensSpreadOverMoreThanTheWindowNeverBrake) {
    TokenBrake brake;
    Clock::time_point now = kStart;
    for (int i = 0; i < 50; ++i) {
        // A wrong token exactly 60 s old has left the window. With one each 15 s, the fifth comes
        // just as the first drops out, so at most four count, however long this goes on.
        ASSERT_EQ(brake.Wait(kGuesser, now), seconds(0)) << "wrong token " << i + 1;
        brake.Failed(kGuesser, now);
        now += seconds(15);  // five of them span exactly 60 s
    }
    // One more at once makes five within 46 s.
    now -= seconds(14);
    brake.Failed(kGuesser, now);
    EXPECT_GT(brake.Wait(kGuesser, now), seconds(0));
}

TEST(TokenBrake, EachWaitSoonAfterTheLastDoublesUpToFifteenMinutes) {
    TokenBrake brake;
    Clock::time_point now = kStart;
    // The sixth length would be 960 s if doubled again; the cap holds it at 900 s from the fifth
    // on.
    for (const int expected : {60, 120, 240, 480, 900, 900, 900}) {
        SCOPED_TRACE(expected);
        // Each round starts the moment the last wait ends and again needs five wrong tokens. The
        // first fails at 0 to 4 s and waits until 64 s; the second fails at 64 to 68 s and waits
        // 120 s, until 188 s. FailTimes would report a brake that came before the fifth.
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
    // The first wait ends at 64 s and this is 963 s, so 899 s of quiet have passed, one short of
    // fifteen minutes. The first wrong token here keeps the record alive, and the next wait
    // doubles although the fifth comes at 967 s.
    now += seconds(60) + minutes(15) - seconds(1);
    now = FailTimes(brake, kGuesser, now, 5) - seconds(1);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(120)) << "not quite quiet long enough";

    // Exactly fifteen minutes after the second wait's end is long enough. No wrong token comes
    // before the size is checked, so asking for the wait is enough to clear the record.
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
    // Without the pass between them, the first of these would be the fifth within 8 s, and
    // FailTimes would find the client braked at the second.
    now = FailTimes(brake, kGuesser, now, 4);
    EXPECT_EQ(brake.Wait(kGuesser, now), seconds(0));
    EXPECT_EQ(brake.Size(), 1u);
}

TEST(TokenBrake, AnIpv4MappedAddressIsItsIpv4Address) {
    TokenBrake brake;
    Clock::time_point now = FailTimes(brake, Address("192.0.2.7"), kStart, 3);
    // Neither spelling reaches five alone: only 3 + 2 in one shared record make the client wait.
    // Otherwise a client could double its tries by changing the form of its address.
    now = FailTimes(brake, Address("::ffff:192.0.2.7"), now, 2);
    EXPECT_GT(brake.Wait(kGuesser, now), seconds(0));
    EXPECT_EQ(brake.Wait(Address("2001:db8::7"), now), seconds(0));
    FailTimes(brake, Address("2001:db8::7"), now, 1);
    EXPECT_EQ(brake.Size(), 5u) << "the IPv4 address alone, the IPv6 one with its /64, /56, /48";
}

TEST(TokenBrake, TheTableIsBoundedAndDropsTheAddressWhoseLastWrongTokenIsOldest) {
    TokenBrake::Rules rules;
    rules.records = 3;
    TokenBrake brake(rules);
    const auto a = Address("10.0.0.1");
    const auto b = Address("10.0.0.2");
    const auto c = Address("10.0.0.3");
    const auto d = Address("10.0.0.4");
    Clock::time_point now = FailTimes(brake, a, kStart, 4);
    now = FailTimes(brake, b, now, 4);
    now = FailTimes(brake, c, now, 4);
    now = FailTimes(brake, a, now, 0);
    // b failed at 4 to 7 s and now at 12 s, which is its fifth within the window, so it is braked
    // as well as newest.
    brake.Failed(b, now);  // b's last is now the newest; a's is the oldest
    ASSERT_GT(brake.Wait(b, now), seconds(0));
    // The table is full with a, b and c. d needs a place at 13 s and gets that of a, whose last
    // wrong token at 3 s is older than c's at 11 s.
    now = FailTimes(brake, d, now + seconds(1), 1);
    EXPECT_EQ(brake.Size(), 3u);
    // a was dropped, so four more of its wrong tokens don't brake it; c kept its four.
    now = FailTimes(brake, a, now, 4);
    EXPECT_EQ(brake.Wait(a, now), seconds(0));
    EXPECT_GT(brake.Wait(b, now), seconds(0)) << "still waits";
    EXPECT_EQ(brake.Size(), 3u);
}

// count addresses: prefix followed by 1, 2, 3, … in decimal (at least width digits), each with
// suffix after it. Decimal digits are hex digits too, so they number IPv6 hextets as well.
std::vector<std::string> Numbered(const std::string& prefix, int count,
                                  const std::string& suffix = "", int width = 1) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i) {
        std::ostringstream number;
        // The padding keeps the number in the digits meant for it. With width 2, "2001:db8:1:2"
        // and 1 give the hextet 201, inside the /56 2001:db8:1:200::; unpadded it would be 21, in
        // another /56.
        number << std::setw(width) << std::setfill('0') << i;
        addresses.push_back(prefix + number.str() + suffix);
    }
    return addresses;
}

// Declared in this namespace so that the table below finds it: argument-dependent lookup would
// search only std. The first vector is taken by value, so a chain of sums goes on filling its left
// side.
std::vector<std::string> operator+(std::vector<std::string> first,
                                   const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::vector<std::string> Times(const std::string& address, int count) {
    // count must not be negative: the cast would turn it into a huge size.
    return std::vector<std::string>(static_cast<size_t>(count), address);
}

TEST(TokenBrake, PrefixesOfIpv6AddressesAreBrakedAsAFewAddressesWouldBe) {
    struct Probe {
        std::string address;
        // The name that Wait reports: "this address", the prefix with its length, or "new
        // addresses" for clients that share one count because the table has no place for them.
        const char* waitsFor;  // who it waits for; nullptr: it may try
    };
    struct Case {
        const char* name;
        std::vector<std::string> wrong;  // a wrong token from each, in turn, 0.1 s apart
        std::vector<Probe> probes;
        // An IPv6 address takes a record for itself and one for each of its three prefixes. The
        // largest such case, 80 /56s of one /48, needs 80 + 80 + 80 + 1 = 241, so nothing is
        // dropped unless a case sets a smaller table.
        size_t records = 4096;
    };
    // The limits are 5 wrong tokens for an address, 20 for a /64, 40 for a /56 and 80 for a /48,
    // mostly tried one below and exactly at the limit. What an address sends while it waits
    // doesn't count for its prefixes either: 40 from one address add only 5 to its /64, so a
    // single client can't lock out its neighbours.
    const Case cases[] = {
        {"one address, five times",
         Times("2001:db8:1:2::a", 5),
         {{"2001:db8:1:2::a", "this address"}, {"2001:db8:1:2::b", nullptr}}},
        {"one address alone never brakes its /64",
         Times("2001:db8:1:2::a", 40),
         {{"2001:db8:1:2::a", "this address"}, {"2001:db8:1:2::b", nullptr}}},
        {"19 addresses of one /64, once each",
         Numbered("2001:db8:1:2::", 19),
         {{"2001:db8:1:2::ff", nullptr}}},
        {"20 addresses of one /64, once each",
         Numbered("2001:db8:1:2::", 20),
         {{"2001:db8:1:2::ff", "2001:db8:1:2::/64"},
          {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
          {"2001:db8:1:3::1", nullptr},
          {"192.0.2.1", nullptr}}},
        {"four addresses of one /64, five times each",
         Times("2001:db8:1:2::a", 5) + Times("2001:db8:1:2::b", 5) + Times("2001:db8:1:2::c", 5) +
             Times("2001:db8:1:2::d", 5),
         // The /64's wait began last, and ends last.
         {{"2001:db8:1:2::a", "2001:db8:1:2::/64"}, {"2001:db8:1:2::e", "2001:db8:1:2::/64"}}},
        {"39 /64s of one /56, once each",
         Numbered("2001:db8:1:2", 39, "::1", 2),
         {{"2001:db8:1:2ff::1", nullptr}}},
        {"40 /64s of one /56, once each",
         Numbered("2001:db8:1:2", 40, "::1", 2),
         {{"2001:db8:1:2ff::1", "2001:db8:1:200::/56"}, {"2001:db8:1:3ff::1", nullptr}}},
        {"79 /56s of one /48, once each",
         Numbered("2001:db8:1:", 79, "00::1", 2),
         {{"2001:db8:1:ff00::1", nullptr}}},
        {"80 /56s of one /48, once each",
         Numbered("2001:db8:1:", 80, "00::1", 2),
         {{"2001:db8:1:ff00::1", "2001:db8:1::/48"}, {"2001:db8:2::1", nullptr}}},
        {"IPv4 addresses count alone",
         Numbered("192.0.2.", 80),
         {{"192.0.2.200", nullptr}, {"::ffff:192.0.2.201", nullptr}, {"2001:db8::1", nullptr}}},
        {"an IPv4-mapped address is its IPv4 address",
         Times("::ffff:192.0.2.7", 3) + Times("192.0.2.7", 2),
         {{"192.0.2.7", "this address"}, {"::ffff:192.0.2.7", "this address"}}},
        // A full table makes room with the least recent that doesn't wait: b, then c.
        {"a full table keeps the braked and drops the least recent",
         Times("192.0.2.1", 5) + Times("192.0.2.2", 4) + Times("192.0.2.3", 1) +
             Times("192.0.2.4", 1) + Times("192.0.2.2", 1),
         {{"192.0.2.1", "this address"}, {"192.0.2.2", nullptr}},
         3},
        // Every record waits: the newcomers count together, with the budget of a /48.
        {"a table full of braked clients, 79 newcomers",
         Times("192.0.2.1", 5) + Times("192.0.2.2", 5) + Numbered("198.51.100.", 79),
         {{"192.0.2.1", "this address"}, {"192.0.2.2", "this address"}, {"203.0.113.1", nullptr}},
         2},
        {"a table full of braked clients, 80 newcomers",
         Times("192.0.2.1", 5) + Times("192.0.2.2", 5) + Numbered("198.51.100.", 80),
         {{"192.0.2.1", "this address"},
          {"198.51.100.1", "new addresses"},
          {"203.0.113.1", "new addresses"},
          {"2001:db8::1", "new addresses"}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenBrake::Rules rules;
        rules.records = c.records;
        TokenBrake brake(rules);
        Clock::time_point now = kStart;
        for (const std::string& wrong : c.wrong) {
            // Failed is called without asking Wait first, so that the cases also send wrong tokens
            // from clients that are already braked.
            brake.Failed(Address(wrong), now);
            now += std::chrono::milliseconds(100);
        }
        EXPECT_LE(brake.Size(), c.records);
        for (const Probe& probe : c.probes) {
            SCOPED_TRACE(probe.address);
            std::string who;
            const seconds wait = brake.Wait(Address(probe.address), now, &who);
            // Has to be settled before the name is compared: a std::string may not be compared
            // with a null pointer.
            if (probe.waitsFor == nullptr) {
                EXPECT_EQ(wait, seconds(0)) << who;
                continue;
            }
            // The longest case has 90 wrong tokens and is probed at 9 s. Its first address was
            // braked at 0.4 s and still has 51.4 s to wait, rounded up to 52. Longer cases or
            // wider steps would break this bound.
            EXPECT_GT(wait, seconds(50));
            EXPECT_LE(wait, seconds(60));
            EXPECT_EQ(who, probe.waitsFor);
        }
    }
}

TEST(TokenBrake, ABrakedPrefixWaitsOutItsTimeAndDoublesAsAnAddressDoes) {
    TokenBrake brake;
    Clock::time_point now = kStart;
    for (const int expected : {60, 120, 240}) {
        SCOPED_TRACE(expected);
        // A new address of the /64 each time: none of them is braked itself.
        for (const std::string& address :
             Numbered("2001:db8:1:2::" + std::to_string(expected) + ":", 20)) {
            ASSERT_EQ(brake.Wait(Address(address), now), seconds(0)) << address;
            brake.Failed(Address(address), now);
        }
        // This address has sent no wrong token itself; it waits only for its /64.
        EXPECT_EQ(brake.Wait(Address("2001:db8:1:2::1"), now), seconds(expected));
        now += seconds(expected);
        EXPECT_EQ(brake.Wait(Address("2001:db8:1:2::1"), now), seconds(0));
    }
    // The right token of one address forgets that address, not its neighbours' guesses.
    for (const std::string& address : Numbered("2001:db8:1:2::9:", 19)) {
        brake.Failed(Address(address), now);
    }
    brake.Passed(Address("2001:db8:1:2::9:1"));
    // The twentieth for the /64. Had the pass cleared the prefix too, this would be its first and
    // nobody would wait; a client with one valid token could then keep wiping the count for
    // guesses from the addresses around it.
    brake.Failed(Address("2001:db8:1:2::9:1"), now);
    EXPECT_EQ(brake.Wait(Address("2001:db8:1:2::1"), now), seconds(480));
}

TEST(TokenBrake, AFullTableWithOnlyBrakedRecordsTakesNewOnesOnceAWaitEnds) {
    TokenBrake::Rules rules;
    rules.records = 2;
    TokenBrake brake(rules);
    Clock::time_point now = FailTimes(brake, Address("192.0.2.1"), kStart, 5);
    now = FailTimes(brake, Address("192.0.2.2"), now, 5);
    ASSERT_EQ(brake.Size(), 2u);
    // 192.0.2.1's wait ends first: it is free to go again, and a newcomer takes its place.
    now = kStart + seconds(4) + seconds(60);
    // Its record is still there, as it must be for the next wait to double, but a record that no
    // longer waits may be given up for a newcomer.
    ASSERT_EQ(brake.Wait(Address("192.0.2.1"), now), seconds(0));
    now = FailTimes(brake, Address("192.0.2.3"), now, 5) - seconds(1);
    // Five wrong tokens brake only a client with a record of its own. Counted with the other
    // newcomers, it would have needed 80.
    EXPECT_EQ(brake.Wait(Address("192.0.2.3"), now), seconds(60)) << "it had a record";
    // At 68 s it has one second left: its fifth wrong token came at 9 s.
    EXPECT_GT(brake.Wait(Address("192.0.2.2"), now), seconds(0)) << "still waits";
    EXPECT_EQ(brake.Size(), 2u);
}

TEST(TokenBrake, RefusesRulesItCannotKeep) {
    TokenBrake::Rules rules;
    rules.failures = 0;
    EXPECT_THROW(TokenBrake{rules}, std::invalid_argument);
    rules.failures = TokenBrake::kMaxFailures + 1;
    EXPECT_THROW(TokenBrake{rules}, std::invalid_argument);
    rules.failures = TokenBrake::kMaxFailures;
    EXPECT_NO_THROW(TokenBrake{rules});
    // failures is back at a value just accepted, so only the empty table can be the cause of this
    // throw.
    rules.records = 0;
    EXPECT_THROW(TokenBrake{rules}, std::invalid_argument);
}

// Several threads at once, as the I/O threads use it; TSan builds check the locking.
TEST(TokenBrake, SeveralThreadsAtOnceEachBrakeTheirOwnAddresses) {
    // Eight threads with 16 addresses each make 128 clients. The first size holds them all; the
    // second is too small, so threads also compete for places.
    for (const size_t kept : {size_t{128}, size_t{20}}) {
        SCOPED_TRACE(kept);
        TokenBrake::Rules rules;
        rules.records = kept;
        TokenBrake brake(rules);
        std::vector<std::thread> threads;
        // One element for each thread, read only after the join. They are ints, separate objects,
        // so the threads may write them without a lock.
        std::vector<int> braked(8, 0);
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&brake, &braked, t] {
                for (int i = 0; i < 200; ++i) {
                    const auto client =
                        Address("10.1." + std::to_string(t) + "." + std::to_string(i % 16));
                    // The time stands still at kStart, so no wait ends and no wrong token leaves
                    // the window during the run.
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
        // With only 20 places, the order in which the threads run decides who gets a record, so
        // the counts for each thread are not fixed.
        if (kept == 128) {
            // Each address: 12 or 13 tries, of which the first five are compared.
            for (int t = 0; t < 8; ++t) {
                // 200 tries are 12 rounds of 16 and 8 more, so eight addresses get 13 tries and
                // eight get 12: 64 + 56 = 120 refused.
                EXPECT_EQ(braked[t], 8 * (13 - 5) + 8 * (12 - 5)) << "thread " << t;
            }
        }
    }
}

}  // namespace
