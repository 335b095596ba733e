// A module's worker on its own: the shared calls stay within their bound, a waiting call is
// never passed, an exclusive call waiting behind shared ones starts when they end, and a call
// that waits too long is given up; and when a shared call may run on its caller's thread at
// once, and that it then keeps those rules.
#include "modules/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kMaxWait{5000};
constexpr milliseconds kSettle{100};  // for a submitted call to reach a worker

// A call that holds its place until let go, and tells when it has begun.
class Held {
public:
    ModuleWorker::Job Job() {
        return [this] {
            begun_.set_value();
            go_.get_future().wait();
        };
    }
    bool Begun(milliseconds within = seconds(5)) {
        return begun_.get_future().wait_for(within) == std::future_status::ready;
    }
    // Lets it go, once.
    void Release() {
        if (!released_) {
            released_ = true;
            go_.set_value();
        }
    }

private:
    bool released_ = false;
    std::promise<void> begun_;
    std::promise<void> go_;
};

ModuleWorker::Job Nothing() {
    return [] {};
}

// TryRunShared on this thread: whether it ran, and whether the job ran here.
struct Tried {
    bool returned = false;
    bool ranHere = false;
};
Tried TryHere(ModuleWorker& worker) {
    Tried tried;
    const std::thread::id caller = std::this_thread::get_id();
    tried.returned = worker.TryRunShared(
        [&tried, caller] { tried.ranHere = std::this_thread::get_id() == caller; });
    return tried;
}

// An exclusive call submitted behind shared, which runs, is given up after maxWait, not run;
// shared is released then, and the worker stopped.
void ExpectGivenUpAfter(ModuleWorker& worker, milliseconds maxWait, Held& shared) {
    std::atomic<bool> ran{false};
    std::promise<std::chrono::steady_clock::time_point> expired;
    const auto submitted = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.Submit(
        ModuleWorker::Access::Exclusive, [&ran] { ran = true; },
        [&expired] { expired.set_value(std::chrono::steady_clock::now()); }));
    auto givenUp = expired.get_future();
    ASSERT_EQ(givenUp.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_GE(givenUp.get() - submitted, maxWait);
    shared.Release();
    worker.Stop();
    EXPECT_FALSE(ran);
}

TEST(ModuleWorker, ASharedCallRunsOnItsCallersThreadOnlyWhenNoneWaitsOrRunsAlone) {
    struct Case {
        const char* name;
        // Puts the worker in the state of the case; what it holds is let go afterwards.
        std::function<void(ModuleWorker&, Held&)> before;
        bool runsHere;
    };
    const Case cases[] = {
        {"idle", [](ModuleWorker&, Held&) {}, true},
        {"beside a shared call on a worker",
         [](ModuleWorker& worker, Held& held) {
             ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, held.Job(), Nothing()));
             ASSERT_TRUE(held.Begun());
         },
         true},
        {"while an exclusive call runs",
         [](ModuleWorker& worker, Held& held) {
             ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Exclusive, held.Job(), Nothing()));
             ASSERT_TRUE(held.Begun());
         },
         false},
        {"while an exclusive call waits behind a shared one",
         [](ModuleWorker& worker, Held& held) {
             ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, held.Job(), Nothing()));
             ASSERT_TRUE(held.Begun());
             ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Exclusive, Nothing(), Nothing()));
         },
         false},
        {"once stopped", [](ModuleWorker& worker, Held&) { worker.Stop(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleWorker worker(2, kMaxWait);
        Held held;
        c.before(worker, held);
        const Tried tried = TryHere(worker);
        EXPECT_EQ(tried.returned, c.runsHere);
        EXPECT_EQ(tried.ranHere, c.runsHere);
        held.Release();
        worker.Stop();
    }
}

TEST(ModuleWorker, SharedCallsOnWorkersAndCallersThreadsStayWithinTheBoundTogether) {
    ModuleWorker worker(2, kMaxWait);
    Held onCaller;
    std::thread caller([&] { EXPECT_TRUE(worker.TryRunShared(onCaller.Job())); });
    ASSERT_TRUE(onCaller.Begun());
    Held onWorker;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, onWorker.Job(), Nothing()));
    ASSERT_TRUE(onWorker.Begun());
    const Tried third = TryHere(worker);
    EXPECT_FALSE(third.returned) << "a third beside two, with two places";
    EXPECT_FALSE(third.ranHere);
    // A third submitted waits for a place, and keeps later ones from passing it.
    std::promise<void> queued;
    ASSERT_TRUE(worker.Submit(
        ModuleWorker::Access::Shared, [&queued] { queued.set_value(); }, Nothing()));
    auto queuedRan = queued.get_future();
    EXPECT_EQ(queuedRan.wait_for(kSettle), std::future_status::timeout);
    onCaller.Release();
    caller.join();
    EXPECT_EQ(queuedRan.wait_for(seconds(5)), std::future_status::ready);
    onWorker.Release();
}

TEST(ModuleWorker, AnExclusiveCallWaitingBehindOneRunOnItsCallersThreadStartsWhenItEnds) {
    ModuleWorker worker(2, kMaxWait);
    Held shared;
    std::thread caller([&] { EXPECT_TRUE(worker.TryRunShared(shared.Job())); });
    ASSERT_TRUE(shared.Begun());
    std::promise<std::chrono::steady_clock::time_point> started;
    ASSERT_TRUE(worker.Submit(
        ModuleWorker::Access::Exclusive,
        [&started] { started.set_value(std::chrono::steady_clock::now()); }, Nothing()));
    auto start = started.get_future();
    EXPECT_EQ(start.wait_for(kSettle), std::future_status::timeout)
        << "it ran beside a shared call";
    const auto released = std::chrono::steady_clock::now();
    shared.Release();
    caller.join();
    ASSERT_EQ(start.wait_for(seconds(5)), std::future_status::ready) << "it was never woken";
    EXPECT_GE(start.get(), released);
}

TEST(ModuleWorker, ASharedCallThatThrowsOnItsCallersThreadGivesItsPlaceBack) {
    ModuleWorker worker(1, kMaxWait);
    EXPECT_THROW(worker.TryRunShared([] { throw std::runtime_error("boom"); }), std::runtime_error);
    std::promise<void> ran;
    ASSERT_TRUE(worker.Submit(
        ModuleWorker::Access::Exclusive, [&ran] { ran.set_value(); }, Nothing()));
    EXPECT_EQ(ran.get_future().wait_for(seconds(5)), std::future_status::ready);
    // The exclusive call's worker ends it just after it ran: its one place is free again soon,
    // and for good.
    Tried tried;
    for (const auto until = std::chrono::steady_clock::now() + seconds(5);
         !tried.returned && std::chrono::steady_clock::now() < until;) {
        tried = TryHere(worker);
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(tried.returned) << "its one place is free again";
    EXPECT_TRUE(tried.ranHere);
}

TEST(ModuleWorker, ACallWaitingBehindOneRunOnItsCallersThreadIsGivenUpAfterMaxWait) {
    constexpr milliseconds kShortWait{300};
    ModuleWorker worker(2, kShortWait);
    Held shared;
    std::thread caller([&] { EXPECT_TRUE(worker.TryRunShared(shared.Job())); });
    ASSERT_TRUE(shared.Begun());
    ExpectGivenUpAfter(worker, kShortWait, shared);
    caller.join();
}

// A call that tells when it started.
struct Started {
    std::promise<std::chrono::steady_clock::time_point> at;
    ModuleWorker::Job Job() {
        return [this] { at.set_value(std::chrono::steady_clock::now()); };
    }
};

TEST(ModuleWorker, SharedCallsStayWithinTheirBoundAndAWaitingOneIsNotPassed) {
    ModuleWorker worker(2, kMaxWait);
    Held first;
    Held second;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, first.Job(), Nothing()));
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, second.Job(), Nothing()));
    ASSERT_TRUE(first.Begun());
    ASSERT_TRUE(second.Begun());
    // A third waits for a place, and an exclusive one behind it waits for it too.
    Started third;
    Started exclusive;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, third.Job(), Nothing()));
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Exclusive, exclusive.Job(), Nothing()));
    auto thirdAt = third.at.get_future();
    auto exclusiveAt = exclusive.at.get_future();
    EXPECT_EQ(thirdAt.wait_for(kSettle), std::future_status::timeout)
        << "a third beside two, with two places";
    first.Release();
    ASSERT_EQ(thirdAt.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_EQ(exclusiveAt.wait_for(kSettle), std::future_status::timeout)
        << "an exclusive call beside a shared one";
    const auto released = std::chrono::steady_clock::now();
    second.Release();
    ASSERT_EQ(exclusiveAt.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_GE(exclusiveAt.get(), released);
}

TEST(ModuleWorker, ASharedCallArrivingWhileAnExclusiveOneWaitsGoesBehindIt) {
    ModuleWorker worker(4, kMaxWait);
    Held running;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, running.Job(), Nothing()));
    ASSERT_TRUE(running.Begun());
    Started exclusive;
    Started later;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Exclusive, exclusive.Job(), Nothing()));
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, later.Job(), Nothing()));
    auto laterAt = later.at.get_future();
    EXPECT_EQ(laterAt.wait_for(kSettle), std::future_status::timeout)
        << "it passed the waiting exclusive call, with places free";
    running.Release();
    auto exclusiveAt = exclusive.at.get_future();
    ASSERT_EQ(exclusiveAt.wait_for(seconds(5)), std::future_status::ready);
    ASSERT_EQ(laterAt.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_LE(exclusiveAt.get(), laterAt.get());
}

TEST(ModuleWorker, ACallWaitingBehindARunningOneIsGivenUpAfterMaxWait) {
    constexpr milliseconds kShortWait{300};
    ModuleWorker worker(2, kShortWait);
    Held shared;
    ASSERT_TRUE(worker.Submit(ModuleWorker::Access::Shared, shared.Job(), Nothing()));
    ASSERT_TRUE(shared.Begun());
    ExpectGivenUpAfter(worker, kShortWait, shared);
}

TEST(ModuleWorker, NothingIsQueuedOnceStopped) {
    ModuleWorker worker(1, kMaxWait);
    worker.Stop();
    EXPECT_FALSE(worker.Submit(ModuleWorker::Access::Shared, Nothing(), Nothing()));
}

}  // namespace
