// The server's live connections, so that a stop can reach each of them: first to close those
// that wait for a request, then, when the grace time is over, to give up the answers still due.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace http_server {

class SessionList {
public:
    using Id = std::uint64_t;
    struct Hooks {
        std::function<void()> stop;     // from any thread: end once no call is in flight
        std::function<void()> abandon;  // with the I/O threads stopped: give up the answer due
    };

    Id Add(Hooks hooks);
    void Remove(Id id);
    // Calls each session's hook, outside the list's lock (a hook may end its session).
    void StopAll();
    void AbandonAll();

private:
    std::map<Id, Hooks> Copy();

    std::mutex lock_;
    std::map<Id, Hooks> sessions_;
    Id next_ = 0;
};

// The way back from a handler to its session, which the handler's done holds. Given up, it
// leads nowhere: the session goes, and a late answer is dropped.
template <class Session>
class AnswerRoute {
public:
    explicit AnswerRoute(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    // Calls deliver(session) once, unless given up; under the lock, so that no answer is still
    // on its way once GiveUp() returned.
    template <class Deliver>
    void Take(Deliver deliver) {
        std::lock_guard<std::mutex> locked(lock_);
        if (session_) {
            deliver(std::move(session_));
            session_.reset();
        }
    }
    void GiveUp() {
        std::shared_ptr<Session> going;
        {
            std::lock_guard<std::mutex> locked(lock_);
            going.swap(session_);
        }
    }

private:
    std::mutex lock_;
    std::shared_ptr<Session> session_;
};

}  // namespace http_server
