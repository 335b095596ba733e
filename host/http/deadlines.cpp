/*
 * Keeps weak references to connections and looks at them on one shared timer: Watch() adds one and
 * starts the timer if it is idle, and Check() ends those that are due and restarts it while
 * entries are left.
 */
#include "http/deadlines.h"

namespace http_server {

Deadlines::Deadlines(boost::asio::io_context& context) : timer_(context) {}

void Deadlines::Watch(std::weak_ptr<Deadlined> connection) {
    watched_.push_back(std::move(connection));
    if (!armed_) {
        Arm();
    }
}

void Deadlines::Arm() {
    armed_ = true;
    timer_.expires_after(kDeadlineCheck);
    timer_.async_wait([this](const boost::system::error_code& failed) {
        armed_ = false;
        if (!failed) {
            Check();
        }
    });
}

void Deadlines::Check() {
    const Deadlined::Clock::time_point now = Deadlined::Clock::now();
    // Those past their deadline are ended after the sweep, since ending one may watch another.
    std::vector<std::shared_ptr<Deadlined>> expired;
    for (size_t i = 0; i < watched_.size();) {
        std::shared_ptr<Deadlined> connection = watched_[i].lock();
        if (!connection) {
            // The last entry fills the gap, so nothing is shifted; i stays where it is, since the
            // entry moved in hasn't been looked at yet.
            watched_[i] = std::move(watched_.back());
            watched_.pop_back();
            continue;
        }
        if (connection->Deadline() <= now) {
            connection->ExpireNever();  // ended once
            expired.push_back(std::move(connection));
        }
        ++i;
    }
    for (const auto& connection : expired) {
        connection->Expire();
    }
    // Expire() may have led to Watch(), which has then armed the timer; arming it again would
    // cancel that wait.
    if (!watched_.empty() && !armed_) {
        Arm();
    }
}

}  // namespace http_server
