// LogRefused: refusals are logged, but a client that is refused over and over can't flood the
// log. Each client address, and each IPv6 prefix of it, gets a window of a second with room for
// a few lines (a prefix for its scale of addresses, http/client_groups.h): a line is written when
// all of its client's windows have room. What doesn't fit is counted in the narrowest window
// that was full, and the count is logged once its window is over.
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "http/access_line.h"
#include "http/access_log.h"
#include "http/client_groups.h"

namespace {

using Clock = std::chrono::steady_clock;
using Address = boost::asio::ip::address;
using http_server::ClientGroup;
using http_server::ClientGroups;

constexpr unsigned kLinesPerSecond = 10;  // of one address
// Addresses and prefixes tracked at once; past it, windows that are over are dropped, and when
// none is, further ones share one window, with room for one address's lines.
constexpr size_t kTrackedGroups = 4096;
// The key of the shared window.
const ClientGroup kOthers{};

class RefusedLog {
public:
    ~RefusedLog() {  // at exit: the counts that no later line told
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [group, window] : windows_) {
            TellLeftOut(group, window);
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
        const ClientGroups groups(client);
        std::array<Window*, http_server::kIpv6Levels.size()> of{};
        for (size_t i = 0; i < groups.size(); ++i) {
            of[i] = &WindowOf(groups.begin()[i], second);
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            if (of[i]->written >= of[i]->room) {
                ++of[i]->leftOut;
                return;
            }
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            ++of[i]->written;
        }
        LogLine(line);
    }

private:
    struct Window {
        long long second;
        size_t room;  // lines that it may write
        size_t written;
        unsigned long long leftOut;
    };

    // The window of group in this second. Full of windows of this second: the newcomers share
    // one.
    Window& WindowOf(const ClientGroup& group, long long second) {
        auto found = windows_.find(group);
        if (found == windows_.end()) {
            const bool room = windows_.size() < kTrackedGroups;
            const ClientGroup& key = room ? group : kOthers;
            const size_t lines = room ? group.Limit(kLinesPerSecond) : kLinesPerSecond;
            found = windows_.try_emplace(key, Window{second, lines, 0, 0}).first;
        }
        return found->second;
    }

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

    static void TellLeftOut(const ClientGroup& group, const Window& window) {
        if (window.leftOut == 0) {
            return;
        }
        const std::string who = group == kOthers ? "other addresses" : Describe(group);
        LogLine(Rfc3339(std::chrono::system_clock::now()) + " left out " +
                std::to_string(window.leftOut) + " refused line(s) from " + who + ": over " +
                std::to_string(window.room) + " a second");
    }

    std::mutex mutex_;
    std::map<ClientGroup, Window> windows_;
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
