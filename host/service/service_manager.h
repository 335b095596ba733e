// What the host tells the service manager that started it (NOTIFY_SOCKET): that it serves, that
// it stops, and, when the unit has a watchdog (WATCHDOG_USEC), that it is alive. Without a
// service manager, or in a build without libsystemd, every call does nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ServiceManager {
public:
    ServiceManager() = default;
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The listeners accept: READY=1 with status, and the watchdog's pings from now on, at half
    // its interval, each only while healthy() holds (a host whose loops are held up is to be
    // restarted by the service manager, not kept alive by a thread of its own).
    void Ready(const std::string& status, std::function<bool()> healthy);
    // Shutdown began: STOPPING=1, and no more pings.
    void Stopping();

private:
    void StopWatchdog();

    std::mutex mutex_;  // guards stopping_
    std::condition_variable wake_;
    std::mutex joining_;  // Stopping (signal thread) and the destructor may both join
    bool stopping_ = false;
    std::thread watchdog_;
};
