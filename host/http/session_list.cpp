/*
 * Keeps the hooks of live sessions under one mutex and calls them from a copy made under it, so
 * that a hook may call Remove without deadlock; a session removed meanwhile can still get its
 * call.
 */
#include "http/session_list.h"

namespace http_server {

SessionList::Id SessionList::Add(Hooks hooks) {
    std::lock_guard<std::mutex> locked(lock_);
    const Id id = next_++;
    sessions_.emplace(id, std::move(hooks));
    return id;
}

void SessionList::Remove(Id id) {
    std::lock_guard<std::mutex> locked(lock_);
    sessions_.erase(id);
}

std::map<SessionList::Id, SessionList::Hooks> SessionList::Copy() {
    std::lock_guard<std::mutex> locked(lock_);
    return sessions_;
}

void SessionList::StopAll() {
    for (const auto& [id, hooks] : Copy()) {
        hooks.stop();
    }
}

void SessionList::AbandonAll() {
    for (const auto& [id, hooks] : Copy()) {
        hooks.abandon();
    }
}

}  // namespace http_server
