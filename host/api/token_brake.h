// A brake on guessing the access token: an address that gave too many wrong tokens in a short
// time must wait before its next token is even compared, and each time it does so again soon
// after, twice as long. Kept per client address (an IPv4-mapped IPv6 address counts as its IPv4
// address), for a bounded number of addresses: when the table is full, the one whose last
// wrong token is oldest is dropped. Safe to use from several threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

class TokenBrake {
public:
    using Clock = std::chrono::steady_clock;

    // The most wrong tokens that Rules::failures may count.
    static constexpr size_t kMaxFailures = 16;

    struct Rules {
        size_t failures = 5;                        // wrong tokens that put the brake on…
        std::chrono::seconds window{60};            // …when they come within this time
        std::chrono::seconds firstWait{60};         // the first wait; each next one doubles…
        std::chrono::seconds longestWait{15 * 60};  // …up to this
        // An address whose last wait ended this long ago without a wrong token since starts
        // afresh.
        std::chrono::seconds memory{15 * 60};
        size_t addresses = 4096;  // addresses kept at most
    };

    TokenBrake() : TokenBrake(Rules{}) {}
    // rules.failures must be 1 to kMaxFailures.
    explicit TokenBrake(const Rules& rules);

    // How long client must still wait before a token of its is compared; zero when it may try.
    std::chrono::seconds Wait(const boost::asio::ip::address& client, Clock::time_point now);
    // client gave a wrong token.
    void Failed(const boost::asio::ip::address& client, Clock::time_point now);
    // client gave the right token: what it got wrong before is forgotten.
    void Passed(const boost::asio::ip::address& client);
    // Addresses kept.
    size_t Size() const;

private:
    using Key = std::array<unsigned char, 16>;
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct Record {
        Key key{};
        // The times of the last wrong tokens since its last wait, a ring of rules_.failures.
        std::array<Clock::time_point, kMaxFailures> failures{};
        size_t count = 0;    // in the ring
        size_t next = 0;     // where the next one goes
        unsigned waits = 0;  // times it had to wait
        Clock::time_point waitEnds{};
        Clock::time_point last{};  // its last wrong token
    };
    using Order = std::list<Record>;  // the most recent wrong token first

    static Key KeyOf(const boost::asio::ip::address& client);
    // The record of key, or order_.end(); a stale one is forgotten first.
    Order::iterator Find(const Key& key, Clock::time_point now);
    void Forget(Order::iterator record);

    const Rules rules_;
    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<Key, Order::iterator, KeyHash> index_;
};
