// LogRefused: refusals are logged, but a client that is refused over and over can't flood the
// log. Each client address gets a window of a second with room for a few lines; what doesn't fit
// is counted, and the count is logged once its window is over.
#include <chrono>
#include <map>
#include <mutex>

#include "http/access_line.h"
#include "http/access_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using Address = boost::asio::ip::address;

constexpr unsigned kLinesPerSecond = 10;
// Addresses tracked at once; past it, windows that are over are dropped, and when none is,
// further addresses share one window.
constexpr size_t kTrackedAddresses = 4096;

class RefusedLog {
public:
    ~RefusedLog() {  // at exit: the counts that no later line told
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [address, window] : windows_) {
            TellLeftOut(address, window);
        }
    }

    void Log(const Address& client, std::string_view line) {
        const long long second =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                .count();
        std::lock_guard<std::mutex> lock(mutex_);
        if (second != swept_) {
            Sweep(second);
        }
        auto found = windows_.find(client);
        if (found == windows_.end()) {
            // Full of windows of this second: the newcomers share one.
            const Address key = windows_.size() < kTrackedAddresses ? client : Address();
            found = windows_.try_emplace(key, Window{second, 0, 0}).first;
        }
        Window& window = found->second;
        if (window.written >= kLinesPerSecond) {
            ++window.leftOut;
            return;
        }
        ++window.written;
        LogLine(line);
    }

private:
    struct Window {
        long long second;
        unsigned written;
        unsigned long long leftOut;
    };

    // Windows that are over are told and dropped.
    void Sweep(long long second) {
        swept_ = second;
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->second.second == second) {
                ++it;
                continue;
            }
            TellLeftOut(it->first, it->second);
            it = windows_.erase(it);
        }
    }

    static void TellLeftOut(const Address& address, const Window& window) {
        if (window.leftOut == 0) {
            return;
        }
        const std::string who = address.is_unspecified() ? "other addresses" : address.to_string();
        LogLine(Rfc3339(std::chrono::system_clock::now()) + " left out " +
                std::to_string(window.leftOut) + " refused line(s) from " + who + ": over " +
                std::to_string(kLinesPerSecond) + " a second");
    }

    std::mutex mutex_;
    std::map<Address, Window> windows_;
    long long swept_ = 0;
};

RefusedLog& TheRefusedLog() {
    static RefusedLog log;
    return log;
}

}  // namespace

void LogRefused(const Address& client, std::string_view line) {
    TheRefusedLog().Log(client, line);
}
