// The threads that run one module's calls, in the module's process. Calls wait in a queue and
// start in the order they came: a shared call alongside other shared ones, up to a bound, an
// exclusive call alone. A waiting exclusive call keeps later shared ones from starting, so that
// it isn't starved. A call that waits too long is given up and told so. The queue has no bound
// of its own: what may wait is bounded by those who call (the host's connections, one call
// each) and by how long a call may wait. A shared call may also run on its caller's thread, when
// it would start at once anyway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ModuleWorker {
public:
    enum class Access { Shared, Exclusive };
    using Job = std::function<void()>;

    // threads: how many shared calls may run at once, on the workers and on their callers'
    // threads together (at least 1).
    ModuleWorker(unsigned threads, std::chrono::milliseconds maxWait);
    ~ModuleWorker();
    ModuleWorker(const ModuleWorker&) = delete;
    ModuleWorker& operator=(const ModuleWorker&) = delete;

    // Queues run; false, with nothing queued, once stopped. When the call has waited longer
    // than maxWait, expired runs instead, on the watchdog's thread.
    bool Submit(Access access, Job run, Job expired);
    // Runs a shared call on this thread, at once, and true, when it could start now without
    // passing anyone: no exclusive call runs, none waits, and a shared place is free. False,
    // with nothing run, otherwise (and once stopped): Submit it then.
    bool TryRunShared(const Job& run);
    // Finishes the calls that run, drops those that wait, and joins the threads.
    void Stop();

private:
    struct Entry {
        Access access;
        Job run;
        Job expired;
        std::chrono::steady_clock::time_point deadline;
    };
    bool CanStart(Access access) const;
    // Under lock_: a call that ran ends, and the next may start.
    void Ended(Access access);
    void Work();
    void Watch();

    const unsigned sharedLimit_;
    const std::chrono::milliseconds maxWait_;
    std::mutex lock_;
    std::condition_variable startable_;  // for the workers: a call may start
    std::condition_variable watched_;    // for the watchdog: a stop
    std::deque<Entry> queue_;
    unsigned sharedRunning_ = 0;  // on the workers and on callers' threads
    bool exclusiveRunning_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
