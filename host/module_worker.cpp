#include "module_worker.h"

ModuleWorker::ModuleWorker(unsigned threads, size_t capacity, std::chrono::milliseconds maxWait)
    : capacity_(capacity), maxWait_(maxWait) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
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
        if (stopping_ || queue_.size() >= capacity_) {
            return false;
        }
        queue_.push_back({access, std::move(run), std::move(expired),
                          std::chrono::steady_clock::now() + maxWait_});
    }
    changed_.notify_all();
    return true;
}

void ModuleWorker::Stop() {
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> locked(lock_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool ModuleWorker::CanStart(const Entry& entry) const {
    return entry.access == Access::Shared ? !exclusiveRunning_
                                          : !exclusiveRunning_ && sharedRunning_ == 0;
}

void ModuleWorker::Work() {
    std::unique_lock<std::mutex> locked(lock_);
    for (;;) {
        // Only the oldest call may start: the order of arrival is the order of starting.
        changed_.wait(
            locked, [this] { return stopping_ || (!queue_.empty() && CanStart(queue_.front())); });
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
        locked.unlock();
        changed_.notify_all();  // the next one may start beside this one
        entry.run();
        entry = Entry();  // what the call holds goes before the next call starts
        locked.lock();
        if (exclusive) {
            exclusiveRunning_ = false;
        } else {
            --sharedRunning_;
        }
        changed_.notify_all();
    }
}

void ModuleWorker::Watch() {
    std::unique_lock<std::mutex> locked(lock_);
    while (!stopping_) {
        if (queue_.empty()) {
            changed_.wait(locked);
            continue;
        }
        // Calls start in order, so the oldest waiting call is the first to run out of time.
        // A copy: the entry may start, and leave the queue, while this waits.
        const std::chrono::steady_clock::time_point deadline = queue_.front().deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(locked, deadline);
            continue;
        }
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        locked.unlock();
        entry.expired();
        entry = Entry();
        locked.lock();
    }
}
