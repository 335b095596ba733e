#include "http/connection_table.h"

namespace http_server {

struct ConnectionTable::Seat::Entry {
    Endpoint peer;
    ClientGroups groups;  // that its count is kept under
    State state = State::Receiving;
    Clock::time_point since = Clock::now();
    Queue::iterator place;  // in the queue of its state, while it holds a place
    bool evicted = false;
    Closer close;
};

const char* Describe(ConnectionTable::State state) {
    switch (state) {
        case ConnectionTable::State::Receiving:
            return "waited for its whole request";
        case ConnectionTable::State::Idle:
            return "was idle";
        case ConnectionTable::State::Sending:
            return "was reading its answer";
        case ConnectionTable::State::Busy:
            break;
    }
    return "was busy";
}

ConnectionTable::ConnectionTable(size_t maxConnections, size_t maxPerClient)
    : maxConnections_(maxConnections), maxPerClient_(maxPerClient) {}

ConnectionTable::Queue& ConnectionTable::QueueOf(State state) {
    switch (state) {
        case State::Receiving:
            return receiving_;
        case State::Idle:
            return idle_;
        case State::Sending:
            return sending_;
        case State::Busy:
            break;
    }
    return busy_;
}

void ConnectionTable::Unlink(Seat::Entry& entry) {
    QueueOf(entry.state).erase(entry.place);
    for (const ClientGroup& group : entry.groups) {
        const auto count = perClient_.find(group);
        if (--count->second == 0) {
            perClient_.erase(count);
        }
    }
    --size_;
}

std::optional<std::string> ConnectionTable::FullGroup(const ClientGroups& groups) const {
    for (const ClientGroup& group : groups) {
        const auto count = perClient_.find(group);
        if (count != perClient_.end() && count->second >= group.Limit(maxPerClient_)) {
            return std::to_string(count->second) + " connections of " +
                   (group.IsAddress() ? "this client" : Describe(group)) + " are open";
        }
    }
    return std::nullopt;
}

ConnectionTable::Joined ConnectionTable::Join(const Endpoint& client, Closer close) {
    Joined joined;
    auto entry = std::make_unique<Seat::Entry>();
    entry->peer = client;
    entry->groups = ClientGroups(client.address());
    entry->close = std::move(close);
    Closer evict;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const std::optional<std::string> full = FullGroup(entry->groups)) {
            joined.why = *full;
            return joined;
        }
        if (size_ >= maxConnections_) {
            // The one that has waited longest for its request, else the one idle the longest, else
            // the one that has taken longest to read its answer (a slow reader holds its place
            // as much as a slow sender would).
            Queue& from = !receiving_.empty() ? receiving_ : !idle_.empty() ? idle_ : sending_;
            if (from.empty()) {
                joined.why = "all " + std::to_string(size_) + " connections are busy";
                return joined;
            }
            Seat::Entry& victim = *from.front();
            joined.evicted = Evicted{victim.peer, victim.state, entry->since - victim.since};
            Unlink(victim);
            victim.evicted = true;
            evict = std::move(victim.close);
        }
        entry->place = receiving_.insert(receiving_.end(), entry.get());
        for (const ClientGroup& group : entry->groups) {
            ++perClient_[group];
        }
        ++size_;
    }
    if (evict) {
        evict();
    }
    joined.seat.reset(new Seat(*this, std::move(entry)));
    return joined;
}

size_t ConnectionTable::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

ConnectionTable::Seat::Seat(ConnectionTable& table, std::unique_ptr<Entry> entry)
    : table_(table), entry_(std::move(entry)) {}

ConnectionTable::Seat::~Seat() {
    std::lock_guard<std::mutex> lock(table_.mutex_);
    if (!entry_->evicted) {
        table_.Unlink(*entry_);
    }
}

bool ConnectionTable::Seat::Enter(State state) {
    std::lock_guard<std::mutex> lock(table_.mutex_);
    if (entry_->evicted) {
        return false;
    }
    if (entry_->state != state) {
        // Moved, not made again: a step of a request allocates nothing here.
        Queue& to = table_.QueueOf(state);
        to.splice(to.end(), table_.QueueOf(entry_->state), entry_->place);
        entry_->state = state;
        entry_->since = Clock::now();
    }
    return true;
}

}  // namespace http_server
