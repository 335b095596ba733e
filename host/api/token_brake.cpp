/*
 * Counts wrong tokens by client address and works out the waits. Records sit in a list, the latest
 * failure first, with a hash index from address to list position; both change together under one
 * mutex. A caller asks Wait before it compares a token, then reports the outcome to Failed or
 * Passed. No timer runs: a stale record goes when Find meets it or when the full table pushes it
 * out.
 */
#include "api/token_brake.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

TokenBrake::TokenBrake(const Rules& rules) : rules_(rules) {
    // Failed divides by this count and uses it to index a fixed array, so zero or more than
    // kMaxFailures must not get through.
    if (rules_.failures == 0 || rules_.failures > kMaxFailures) {
        throw std::invalid_argument("TokenBrake: failures must be 1 to " +
                                    std::to_string(kMaxFailures));
    }
}

size_t TokenBrake::KeyHash::operator()(const Key& key) const {
    // FNV-1a: the addresses are the clients', so nothing here needs to resist them more than a
    // hash table's own bucket lists do.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : key) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return static_cast<size_t>(hash ^ (hash >> 32));
}

TokenBrake::Key TokenBrake::KeyOf(const boost::asio::ip::address& client) {
    boost::asio::ip::address_v6 v6;
    if (client.is_v4()) {
        v6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, client.to_v4());
    } else {
        v6 = client.to_v6();
    }
    return v6.to_bytes();
}

TokenBrake::Order::iterator TokenBrake::Find(const Key& key, Clock::time_point now) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return order_.end();
    }
    const Order::iterator record = found->second;
    // Memory runs from the later of the two, so a record can't go stale during its wait. With the
    // default rules, a wait ending at 60 s is forgotten from 960 s on.
    if (now >= std::max(record->last, record->waitEnds) + rules_.memory) {
        Forget(record);
        return order_.end();
    }
    return record;
}

void TokenBrake::Forget(Order::iterator record) {
    // The index goes first, since the key is read from the node that the next line destroys.
    index_.erase(record->key);
    order_.erase(record);
}

std::chrono::seconds TokenBrake::Wait(const boost::asio::ip::address& client,
                                      Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Order::iterator record = Find(KeyOf(client), now);
    if (record == order_.end() || now >= record->waitEnds) {
        return std::chrono::seconds(0);
    }
    // Rounded up: 0.2 s left must not become 0, which means that the client may try.
    return std::chrono::ceil<std::chrono::seconds>(record->waitEnds - now);
}

void TokenBrake::Failed(const boost::asio::ip::address& client, Clock::time_point now) {
    const Key key = KeyOf(client);
    std::lock_guard<std::mutex> lock(mutex_);
    Order::iterator record = Find(key, now);
    if (record == order_.end()) {
        if (order_.size() >= rules_.addresses) {
            Forget(std::prev(order_.end()));
        }
        order_.emplace_front();
        record = order_.begin();
        record->key = key;
        index_.emplace(key, record);
    } else {
        // splice moves the node without invalidating its iterator, so index_ stays right.
        order_.splice(order_.begin(), order_, record);
    }
    if (now < record->waitEnds) {
        return;  // its tokens are not compared now
    }
    record->last = now;
    record->failures[record->next] = now;
    record->next = (record->next + 1) % rules_.failures;
    record->count = std::min(record->count + 1, rules_.failures);
    // The oldest in a full ring is the one that would go next.
    if (record->count < rules_.failures || now - record->failures[record->next] >= rules_.window) {
        return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(rules_.firstWait);
    // By default the waits are 60, 120, 240, 480, then 960 cut to 900 seconds. Stopping at
    // longestWait also keeps the doubling from overflowing.
    for (unsigned i = 0; i < record->waits && wait < rules_.longestWait; ++i) {
        wait *= 2;
    }
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(rules_.longestWait));
    ++record->waits;
    record->waitEnds = now + wait;
    // An emptied ring means a full new set of failures before the next wait; waits is kept, so
    // that one is longer.
    record->count = 0;
    record->next = 0;
}

void TokenBrake::Passed(const boost::asio::ip::address& client) {
    const Key key = KeyOf(client);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end()) {
        Forget(found->second);
    }
}

size_t TokenBrake::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}
