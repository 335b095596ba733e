#include "modules/worker.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace {

// Thread names, for top -H and a debugger: the workers, and the watchdog.
constexpr char kWorkerName[] = "module-call";
constexpr char kWatchdogName[] = "module-watch";

}  // namespace

ModuleWorker::ModuleWorker(unsigned threads, std::chrono::milliseconds maxWait)
    : sharedLimit_(std::max(threads, 1u)), maxWait_(maxWait) {
    for (unsigned i = 0; i < sharedLimit_; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
    threads_.emplace_back([this] { Watch(); });
}

ModuleWorker::~ModuleWorker() {
    Stop();
}

bool ModuleWorker::Submit(Access access, Job run, Job expired) {
    {
        std::lock_guard<std::mutex> locked(lock_);
        if (stopping_) {
            return false;
        }
        queue_.push_back({access, std::move(run), std::move(expired),
                          std::chrono::steady_clock::now() + maxWait_});
    }
    // Idle workers are alike: waking one is enough, and spares the others a futile wake. The
    // watchdog needs no wake: it looks again within maxWait_ whatever happens (Watch).
    startable_.notify_one();
    return true;
}

bool ModuleWorker::TryRunShared(const Job& run) {
    {
        std::lock_guard<std::mutex> locked(lock_);
        // A waiting call, of either kind, goes first: one that waits for a shared place, and
        // an exclusive one, which the shared calls that run keep waiting.
        if (stopping_ || !queue_.empty() || !CanStart(Access::Shared)) {
            return false;
        }
        ++sharedRunning_;
    }
    // Ended even when run throws, or an exclusive call behind it would wait for ever.
    struct Release {
        ModuleWorker& worker;
        ~Release() {
            std::lock_guard<std::mutex> locked(worker.lock_);
            worker.Ended(Access::Shared);
        }
    } release{*this};
    run();
    return true;
}

void ModuleWorker::Stop() {
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> locked(lock_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    startable_.notify_all();
    watched_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool ModuleWorker::CanStart(Access access) const {
    return access == Access::Shared ? !exclusiveRunning_ && sharedRunning_ < sharedLimit_
                                    : !exclusiveRunning_ && sharedRunning_ == 0;
}

void ModuleWorker::Ended(Access access) {
    if (access == Access::Exclusive) {
        exclusiveRunning_ = false;
    } else {
        --sharedRunning_;
    }
    // Under the lock: a worker that wakes then finds the state that this call left.
    if (!queue_.empty()) {
        startable_.notify_one();
    }
}

void ModuleWorker::Work() {
    pthread_setname_np(pthread_self(), kWorkerName);
    std::unique_lock<std::mutex> locked(lock_);
    for (;;) {
        // Only the oldest call may start: the order of arrival is the order of starting.
        startable_.wait(locked, [this] {
            return stopping_ || (!queue_.empty() && CanStart(queue_.front().access));
        });
        if (stopping_) {
            return;
        }
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        const bool exclusive = entry.access == Access::Exclusive;
        if (exclusive) {
            exclusiveRunning_ = true;
        } else {
            ++sharedRunning_;
        }
        const bool more = !queue_.empty();
        locked.unlock();
        if (more) {
            startable_.notify_one();  // the next one may start beside this one
        }
        entry.run();
        entry = Entry();  // what the call holds goes before the next call starts
        locked.lock();
        Ended(exclusive ? Access::Exclusive : Access::Shared);
    }
}

void ModuleWorker::Watch() {
    pthread_setname_np(pthread_self(), kWatchdogName);
    std::unique_lock<std::mutex> locked(lock_);
    while (!stopping_) {
        if (queue_.empty()) {
            // A call queued while this waits has its deadline after this wait's end: no call
            // needs to wake it, which spares a wake for every call.
            watched_.wait_for(locked, maxWait_);
            continue;
        }
        // Calls start in order, so the oldest waiting call is the first to run out of time.
        // A copy: the entry may start, and leave the queue, while this waits.
        const std::chrono::steady_clock::time_point deadline = queue_.front().deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            watched_.wait_until(locked, deadline);
            continue;
        }
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        locked.unlock();
        startable_.notify_one();  // the call behind it may be able to start
        entry.expired();
        entry = Entry();
        locked.lock();
    }
}
