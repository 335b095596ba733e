// A module's worker on its own: the shared calls stay within their bound, a waiting call is
// never passed, an exclusive call waiting behind shared ones starts when they end, and a call
// that waits too long is given up.
#include "modules/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
    std::atomic<bool> ran{false};
    std::promise<std::chrono::steady_clock::time_point> expired;
    const auto submitted = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.Submit(
        ModuleWorker::Access::Exclusive, [&ran] { ran = true; },
        [&expired] { expired.set_value(std::chrono::steady_clock::now()); }));
    auto givenUp = expired.get_future();
    ASSERT_EQ(givenUp.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_GE(givenUp.get() - submitted, kShortWait);
    shared.Release();
    worker.Stop();
    EXPECT_FALSE(ran);
}

TEST(ModuleWorker, NothingIsQueuedOnceStopped) {
    ModuleWorker worker(1, kMaxWait);
    worker.Stop();
    EXPECT_FALSE(worker.Submit(ModuleWorker::Access::Shared, Nothing(), Nothing()));
}

}  // namespace
