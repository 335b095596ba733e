// The deadlines of the connections of one I/O context, kept without a timer of their own: a
// connection sets its deadline as a plain time (no system call), and one coarse timer on the
// context looks every kDeadlineCheck for those past theirs and ends them. A deadline is thus
// kept up to kDeadlineCheck late, and a read or write re-arms no timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace http_server {

// How often the connections of a context are checked against their deadlines.
inline constexpr std::chrono::milliseconds kDeadlineCheck{250};

// What a context's Deadlines keeps: a connection with its deadline, which it ends on expiry.
class Deadlined {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Deadlined() = default;
    // On the context's thread, once the deadline has passed.
    virtual void Expire() = 0;

    void ExpireAt(Clock::time_point when) { deadline_ = when; }
    void ExpireAfter(Clock::duration after, Clock::time_point now = Clock::now()) {
        deadline_ = now + after;
    }
    void ExpireNever() { deadline_ = Clock::time_point::max(); }
    Clock::time_point Deadline() const { return deadline_; }

private:
    Clock::time_point deadline_ = Clock::time_point::max();
};

// The deadlines of one I/O context's connections. All its calls are made on that context's
// thread (or with the context stopped); it outlives none of its context's handlers' needs: a
// connection that goes simply drops out at the next check.
class Deadlines {
public:
    explicit Deadlines(boost::asio::io_context& context);
    // Keeps connection's deadline from now on, for as long as the connection lives.
    void Watch(std::weak_ptr<Deadlined> connection);
    size_t Watched() const { return watched_.size(); }

private:
    // Ends the connections past their deadline, and forgets those gone; the timer runs only while
    // some connection is watched.
    void Check();
    void Arm();

    boost::asio::steady_timer timer_;
    bool armed_ = false;
    std::vector<std::weak_ptr<Deadlined>> watched_;
};

}  // namespace http_server
