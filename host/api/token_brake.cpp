/*
 * Counts wrong tokens per client group in ring buffers of times and turns a ring that fills within
 * the window into a wait. Records live in two lists, one for those free to go and one for those
 * that wait, and an index holds iterators into both; moving a record by splice keeps its iterator
 * valid. Wait and Failed both go through WaitEnds, which also drops stale records and frees ended
 * waits as it looks them up. The private methods take no lock, so the public ones hold the mutex
 * around them.
 */
#include "api/token_brake.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

using http_server::ClientGroups;

TokenBrake::TokenBrake(const Rules& rules) : rules_(rules) {
    // Zero would give an empty ring, and Count takes a remainder by the ring's size.
    if (rules_.failures == 0 || rules_.failures > kMaxFailures) {
        throw std::invalid_argument("TokenBrake: failures must be 1 to " +
                                    std::to_string(kMaxFailures));
    }
    if (rules_.records == 0) {
        throw std::invalid_argument("TokenBrake: it must keep at least one record");
    }
    crowd_ = Fresh(Group{}, 0);
}

TokenBrake::Record TokenBrake::Fresh(const Group& group, size_t scale) const {
    Record record;
    record.group = group;
    // The crowd (scale 0) may be any number of clients: the widest group's budget.
    record.failures.resize(rules_.failures * (scale == 0 ? http_server::kWidestScale : scale));
    return record;
}

// Measured from the later of the last wrong token and the wait's end, so a record never goes stale
// while it waits.
bool TokenBrake::Stale(const Record& record, Clock::time_point now) const {
    return now >= std::max(record.last, record.waitEnds) + rules_.memory;
}

void TokenBrake::Forget(Order::iterator record) {
    // The index goes first, since its key is read from the record that the next line destroys. The
    // braked flag must name the list that holds the record, or the erase would hit the wrong list.
    index_.erase(record->group);
    (record->braked ? braked_ : free_).erase(record);
}

std::optional<TokenBrake::Order::iterator> TokenBrake::Find(const Group& group,
                                                            Clock::time_point now) {
    const auto found = index_.find(group);
    if (found == index_.end()) {
        return std::nullopt;
    }
    const Order::iterator record = found->second;
    if (Stale(*record, now)) {
        Forget(record);
        return std::nullopt;
    }
    if (record->braked && now >= record->waitEnds) {
        // Its wait's end is its latest news: among those free to go, it goes last.
        free_.splice(free_.begin(), braked_, record);
        record->braked = false;
    }
    return record;
}

void TokenBrake::ReleaseEnded(Clock::time_point now) {
    for (auto record = braked_.begin(); record != braked_.end();) {
        // Taken before the record moves: after a splice, its successor would be one in free_, and
        // after Forget there would be none.
        const auto next = std::next(record);
        if (Stale(*record, now)) {
            Forget(record);
        } else if (now >= record->waitEnds) {
            free_.splice(free_.begin(), braked_, record);
            record->braked = false;
        }
        record = next;
    }
}

std::optional<TokenBrake::Order::iterator> TokenBrake::Make(const Group& group,
                                                            Clock::time_point now) {
    // The walk over all waiting records is made only when no free one can be dropped instead.
    if (Kept() >= rules_.records && free_.empty()) {
        ReleaseEnded(now);
    }
    if (Kept() >= rules_.records) {
        if (free_.empty()) {
            return std::nullopt;  // every record waits
        }
        Forget(std::prev(free_.end()));
    }
    free_.push_front(Fresh(group, group.Scale()));
    index_.emplace(group, free_.begin());
    return free_.begin();
}

void TokenBrake::Count(Record& record, Clock::time_point now) {
    if (now < record.waitEnds) {
        return;  // its tokens are not compared now
    }
    const size_t budget = record.failures.size();
    record.last = now;
    record.failures[record.next] = now;
    // Once the ring is full, next points at the oldest time kept. With a budget of 5 and a window
    // of 60 s, tokens at 0, 20, 40, 50 and 60 s start no wait, as 60 - 0 is not below 60; one more
    // at 61 s is measured against 20 and does.
    record.next = (record.next + 1) % budget;
    record.count = std::min(record.count + 1, budget);
    // The oldest in a full ring is the one that would go next.
    if (record.count < budget || now - record.failures[record.next] >= rules_.window) {
        return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(rules_.firstWait);
    // With the default rules the waits are 60, 120, 240, 480 and then 900 s, the fifth cut down
    // from 960. Stopping at longestWait keeps the doubling from overflowing however large waits
    // grows.
    for (unsigned i = 0; i < record.waits && wait < rules_.longestWait; ++i) {
        wait *= 2;
    }
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(rules_.longestWait));
    ++record.waits;
    record.waitEnds = now + wait;
    // The next wait needs a whole budget of new wrong tokens; the old times left in the ring are
    // overwritten before they are read again.
    record.count = 0;
    record.next = 0;
}

void TokenBrake::Place(Order::iterator record, Clock::time_point now) {
    if (record->braked) {
        return;
    }
    if (now < record->waitEnds) {
        braked_.splice(braked_.end(), free_, record);
        record->braked = true;
    } else {
        free_.splice(free_.begin(), free_, record);
    }
}

TokenBrake::Clock::time_point TokenBrake::WaitEnds(const ClientGroups& groups,
                                                   Clock::time_point now, std::string* who) {
    // Starting from now means that a result equal to now says there is no wait, and who is then
    // left untouched.
    Clock::time_point ends = now;
    const Record* longest = nullptr;
    bool own = false;
    for (const Group& group : groups) {
        if (const auto record = Find(group, now)) {
            own = own || group.IsAddress();
            if ((*record)->waitEnds > ends) {
                ends = (*record)->waitEnds;
                longest = &**record;
            }
        }
    }
    if (Stale(crowd_, now)) {
        crowd_ = Fresh(Group{}, 0);
    }
    // A client without a record of its own may be one of those that found no room.
    if (!own && crowd_.waitEnds > ends) {
        ends = crowd_.waitEnds;
        longest = &crowd_;
    }
    if (who != nullptr && longest != nullptr) {
        *who = longest == &crowd_           ? "new addresses"
               : longest->group.IsAddress() ? "this address"
                                            : Describe(longest->group);
    }
    return ends;
}

std::chrono::seconds TokenBrake::Wait(const boost::asio::ip::address& client, Clock::time_point now,
                                      std::string* who) {
    const ClientGroups groups(client);
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point ends = WaitEnds(groups, now, who);
    if (ends <= now) {
        return std::chrono::seconds(0);
    }
    // Rounded up, so that 0.2 s left is told as 1 s and zero is returned only when the client may
    // try.
    return std::chrono::ceil<std::chrono::seconds>(ends - now);
}

void TokenBrake::Failed(const boost::asio::ip::address& client, Clock::time_point now) {
    const ClientGroups groups(client);
    std::lock_guard<std::mutex> lock(mutex_);
    // Wait and Failed lock separately, so another thread's wrong token may have started a wait
    // since this client's was let through.
    if (WaitEnds(groups, now) > now) {
        return;  // its tokens are not compared now
    }
    // Those kept count first, so that making room for the others can't drop them in between.
    std::array<bool, http_server::kIpv6Levels.size()> kept{};
    for (size_t i = 0; i < groups.size(); ++i) {
        if (const auto record = Find(groups.begin()[i], now)) {
            kept[i] = true;
            Count(**record, now);
            Place(*record, now);
        }
    }
    bool homeless = false;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (kept[i]) {
            continue;
        }
        if (const auto record = Make(groups.begin()[i], now)) {
            Count(**record, now);
            Place(*record, now);
        } else {
            homeless = true;
        }
    }
    // Once per wrong token, however many of the client's groups found no room.
    if (homeless) {
        Count(crowd_, now);
    }
}

void TokenBrake::Passed(const boost::asio::ip::address& client) {
    const ClientGroups groups(client);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(groups.Address());
    // Drops the record even while it waits, and its number of waits with it, so a later wait of
    // this address starts from firstWait again.
    if (found != index_.end()) {
        Forget(found->second);
    }
}

size_t TokenBrake::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stale records count too, until a lookup or a search for room removes them.
    return Kept();
}
