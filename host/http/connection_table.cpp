#include "http/connection_table.h"

#include <algorithm>
#include <array>

namespace http_server {

namespace {

// Each part on cache lines of its own, so that the threads' steps don't share a line.
constexpr size_t kCacheLine = 64;
// The states whose connections may be closed to make room, in the order they are.
constexpr std::array<ConnectionTable::State, 3> kEvictable = {
    ConnectionTable::State::Receiving,
    ConnectionTable::State::Idle,
    ConnectionTable::State::Sending,
};

}  // namespace

class alignas(kCacheLine) ConnectionTable::Part {
public:
    using Queue = std::list<Seat::Entry*>;
    Queue& Of(State state) { return queues_[static_cast<size_t>(state)]; }

    std::mutex mutex;

private:
    std::array<Queue, 4> queues_;  // by state, each in the order its connections entered it
};

struct ConnectionTable::Seat::Entry {
    Endpoint peer;
    ClientGroups groups;  // that its count is kept under
    Part* part = nullptr;
    State state = State::Receiving;
    Clock::time_point since = Clock::now();
    Part::Queue::iterator place;  // in its part's queue of its state, while it holds a place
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

ConnectionTable::ConnectionTable(size_t maxConnections, size_t maxPerClient, size_t parts)
    : maxConnections_(maxConnections), perClient_(maxPerClient) {
    for (size_t i = 0; i < std::max<size_t>(parts, 1); ++i) {
        parts_.push_back(std::make_unique<Part>());
    }
}

ConnectionTable::~ConnectionTable() = default;

ConnectionTable::Part& ConnectionTable::PartOf(size_t index) {
    return *parts_.at(index);
}

bool ConnectionTable::TakePlace() {
    size_t now = size_.load();
    while (now < maxConnections_) {
        if (size_.compare_exchange_weak(now, now + 1)) {
            return true;
        }
    }
    return false;
}

void ConnectionTable::Unlink(Entry& entry) {
    entry.part->Of(entry.state).erase(entry.place);
}

ConnectionTable::Joined ConnectionTable::Join(Part& part, const Endpoint& client, Closer close) {
    Joined joined;
    auto entry = std::make_unique<Entry>();
    entry->peer = client;
    entry->groups = ClientGroups(client.address());
    entry->part = &part;
    entry->close = std::move(close);
    if (std::optional<std::string> full = perClient_.Add(entry->groups)) {
        joined.why = *full;
        return joined;
    }
    Closer evict;
    if (TakePlace()) {
        std::lock_guard<std::mutex> lock(part.mutex);
        entry->place =
            part.Of(State::Receiving).insert(part.Of(State::Receiving).end(), entry.get());
    } else {
        ClientGroups freed;
        if (!MakeRoom(part, *entry, joined, evict, freed)) {
            perClient_.Remove(entry->groups);
            return joined;
        }
        perClient_.Remove(freed);
    }
    if (evict) {
        evict();
    }
    joined.seat.reset(new Seat(*this, std::move(entry)));
    return joined;
}

ConnectionTable::Entry* ConnectionTable::Longest() {
    // The one that has waited longest for its request, else the one idle the longest, else the
    // one that has taken longest to read its answer (a slow reader holds its place as much as a
    // slow sender would); within a part, the first of a queue has waited longest in it.
    for (const State state : kEvictable) {
        Entry* longest = nullptr;
        for (const auto& part : parts_) {
            const Part::Queue& queue = part->Of(state);
            if (!queue.empty() && (longest == nullptr || queue.front()->since < longest->since)) {
                longest = queue.front();
            }
        }
        if (longest != nullptr) {
            return longest;
        }
    }
    return nullptr;
}

bool ConnectionTable::MakeRoom(Part& part, Entry& entry, Joined& joined, Closer& evict,
                               ClientGroups& freed) {
    // Every part's lock, always in the same order: no place is given up meanwhile, and no
    // connection changes its state.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(parts_.size());
    for (const auto& each : parts_) {
        locks.emplace_back(each->mutex);
    }
    entry.since = Clock::now();  // after any step of the others that came before the locks
    if (!TakePlace()) {          // else one left since the host was seen full
        Entry* const victim = Longest();
        if (victim == nullptr) {
            joined.why = "all " + std::to_string(size_.load()) + " connections are busy";
            return false;
        }
        joined.evicted = Evicted{victim->peer, victim->state, entry.since - victim->since};
        Unlink(*victim);
        victim->evicted = true;
        evict = std::move(victim->close);
        freed = victim->groups;
    }
    entry.place = part.Of(State::Receiving).insert(part.Of(State::Receiving).end(), &entry);
    return true;
}

ConnectionTable::Seat::Seat(ConnectionTable& table, std::unique_ptr<Entry> entry)
    : table_(table), entry_(std::move(entry)) {}

ConnectionTable::Seat::~Seat() {
    {
        // The count falls under the part's lock, so that a full host that holds every part's
        // lock sees the count as it is.
        std::lock_guard<std::mutex> lock(entry_->part->mutex);
        if (entry_->evicted) {
            return;  // what made room took its place and counts
        }
        table_.Unlink(*entry_);
        --table_.size_;
    }
    table_.perClient_.Remove(entry_->groups);
}

bool ConnectionTable::Seat::Enter(State state, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(entry_->part->mutex);
    if (entry_->evicted) {
        return false;
    }
    if (entry_->state != state) {
        // Moved, not made again: a step of a request allocates nothing here.
        Part::Queue& to = entry_->part->Of(state);
        to.splice(to.end(), entry_->part->Of(entry_->state), entry_->place);
        entry_->state = state;
        entry_->since = now;
    }
    return true;
}

}  // namespace http_server
