/*
 * Sends state lines through sd_notify and keeps one thread that pings the watchdog. Ready starts
 * it when pings are wanted and none runs yet; Stopping and the destructor end it through
 * StopWatchdog.
 */
#include "service/service_manager.h"

#include <chrono>
#include <cstdint>

#if WEBAPI_HOST_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

void Notify(const std::string& state) {
#if WEBAPI_HOST_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// The watchdog's interval when the service manager wants pings from this process, else 0.
uint64_t WatchdogMicroseconds() {
#if WEBAPI_HOST_SYSTEMD
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
#else
    return 0;
#endif
}

}  // namespace

ServiceManager::~ServiceManager() {
    StopWatchdog();
}

void ServiceManager::Ready(const std::string& status, std::function<bool()> healthy) {
    Notify("READY=1\nSTATUS=" + status);
    const uint64_t usec = WatchdogMicroseconds();
    std::lock_guard<std::mutex> lock(joining_);
    if (usec == 0 || watchdog_.joinable()) {
        return;
    }
    // An interval of 30000000 gives a ping every 15 seconds.
    const auto interval = std::chrono::microseconds(usec / 2);
    watchdog_ = std::thread([this, interval, healthy = std::move(healthy)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait returns false on a timeout, which is the time to ping, and true on a stop.
        // healthy() runs with mutex_ held, so a stop waits for it to return.
        while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
            if (healthy()) {
                Notify("WATCHDOG=1");
            }
        }
    });
}

void ServiceManager::Stopping() {
    StopWatchdog();
    Notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceManager::StopWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // mutex_ is free again here: the thread must retake it to leave its wait, so a join under it
    // would never end.
    std::lock_guard<std::mutex> lock(joining_);
    if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) {
        watchdog_.join();
    }
}
