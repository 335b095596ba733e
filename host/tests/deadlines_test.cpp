// The coarse deadlines of an I/O context: kept late by at most their check interval, never
// early, and the check's timer runs only while some connection is watched.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "http/deadlines.h"

namespace {

using http_server::Deadlined;
using http_server::Deadlines;
using http_server::kDeadlineCheck;
using Clock = Deadlined::Clock;
using std::chrono::milliseconds;

// When a watched one was ended, kept apart from it, since it may go first.
struct Ended {
    int times = 0;
    std::optional<Clock::time_point> at;
};

class Watched : public Deadlined {
public:
    explicit Watched(Ended& ended) : ended_(ended) {}
    void Expire() override {
        ++ended_.times;
        ended_.at = Clock::now();
    }

private:
    Ended& ended_;
};

TEST(DeadlinesTest, EachIsEndedOnceWithinACheckOfItsTimeAndTheTimerStopsWithTheLastOne) {
    constexpr milliseconds kSoon{100};
    constexpr milliseconds kLater{600};
    constexpr milliseconds kSlack{200};  // for a busy machine
    boost::asio::io_context context(1);
    Deadlines deadlines(context);
    Ended soonEnded, laterEnded, neverEnded, goneEnded;
    auto soon = std::make_shared<Watched>(soonEnded);
    auto later = std::make_shared<Watched>(laterEnded);
    auto never = std::make_shared<Watched>(neverEnded);
    auto gone = std::make_shared<Watched>(goneEnded);
    const Clock::time_point begin = Clock::now();
    soon->ExpireAt(begin + kSoon);
    later->ExpireAfter(kLater);
    gone->ExpireAt(begin);  // past, but gone before any check
    for (const auto& watched : {soon, later, never, gone}) {
        deadlines.Watch(watched);
    }
    gone.reset();
    // All go once the two have expired; the context then runs out of work.
    const milliseconds dropAfter = kLater + 2 * kDeadlineCheck;
    boost::asio::steady_timer drop(context, dropAfter);
    drop.async_wait([&](const boost::system::error_code&) {
        soon.reset();
        later.reset();
        never.reset();
    });
    context.run();
    const Clock::duration ran = Clock::now() - begin;

    for (const auto& [ended, due] :
         {std::pair{&soonEnded, kSoon}, std::pair{&laterEnded, kLater}}) {
        EXPECT_EQ(ended->times, 1) << "ended once, though still watched after";
        ASSERT_TRUE(ended->at);
        EXPECT_GE(*ended->at - begin, due);
        EXPECT_LE(*ended->at - begin, due + kDeadlineCheck + kSlack);
    }
    EXPECT_EQ(neverEnded.times, 0);
    EXPECT_EQ(goneEnded.times, 0) << "one gone is not ended";
    EXPECT_EQ(deadlines.Watched(), 0u) << "those gone are forgotten";
    EXPECT_LE(ran, dropAfter + kDeadlineCheck + kSlack) << "no timer is left behind";
}

TEST(DeadlinesTest, ADeadlineMovedAwayBeforeItsCheckIsNotEnded) {
    boost::asio::io_context context(1);
    Deadlines deadlines(context);
    Ended ended;
    auto moved = std::make_shared<Watched>(ended);
    moved->ExpireAfter(milliseconds(10));
    deadlines.Watch(moved);
    // As a connection does when its next step begins: each step sets its own time.
    moved->ExpireAfter(10 * kDeadlineCheck);
    context.run_for(3 * kDeadlineCheck);
    EXPECT_EQ(ended.times, 0);
    moved->ExpireNever();
    context.run_for(3 * kDeadlineCheck);
    EXPECT_EQ(ended.times, 0);
}

}  // namespace
