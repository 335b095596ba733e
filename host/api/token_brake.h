// A brake on guessing the access token: a client that gave too many wrong tokens in a short time
// must wait before its next token is even compared, and each time it does so again soon after,
// twice as long. Kept per client address, and for IPv6 per /64, /56 and /48 too, each with the
// budget of its scale of addresses (http/client_groups.h): a neighbour that rotates its addresses
// within its /64 is braked as a few addresses would be, while one address never brakes its /64
// alone. A client waits while any of its groups does.
//
// The table is bounded. When it is full, the least recent group that doesn't wait makes room; a
// group that waits is never dropped. When every group waits, a new client's wrong tokens count
// in its groups that are kept, and in one record shared by all that found no room (the crowd,
// with the budget of a /48), whose wait holds for every client without a record of its own.
// Safe to use from several threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/client_groups.h"

class TokenBrake {
public:
    using Clock = std::chrono::steady_clock;

    // The most wrong tokens that Rules::failures may count.
    static constexpr size_t kMaxFailures = 16;

    struct Rules {
        size_t failures = 5;                        // wrong tokens of one address that brake it…
        std::chrono::seconds window{60};            // …when they come within this time
        std::chrono::seconds firstWait{60};         // the first wait; each next one doubles…
        std::chrono::seconds longestWait{15 * 60};  // …up to this
        // A group whose last wait ended this long ago without a wrong token since starts
        // afresh.
        std::chrono::seconds memory{15 * 60};
        size_t records = 4096;  // addresses and prefixes kept at most
    };

    TokenBrake() : TokenBrake(Rules{}) {}
    // rules.failures must be 1 to kMaxFailures, rules.records at least 1.
    explicit TokenBrake(const Rules& rules);

    // How long client must still wait before a token of its is compared; zero when it may try.
    // who, when given, is told whose wrong tokens it waits for: "this address", a prefix
    // ("2001:db8:1:2::/64"), or "new addresses" (the crowd).
    std::chrono::seconds Wait(const boost::asio::ip::address& client, Clock::time_point now,
                              std::string* who = nullptr);
    // client gave a wrong token. While it must wait, that counts for nothing.
    void Failed(const boost::asio::ip::address& client, Clock::time_point now);
    // client gave the right token: what its address got wrong before is forgotten (what its
    // prefixes got wrong is its neighbours' too, and stays).
    void Passed(const boost::asio::ip::address& client);
    // Addresses and prefixes kept (the crowd's record aside).
    size_t Size() const;

private:
    using Group = http_server::ClientGroup;
    struct Record {
        Group group;
        // The times of the last wrong tokens since its last wait, a ring of its budget.
        std::vector<Clock::time_point> failures;
        size_t count = 0;    // in the ring
        size_t next = 0;     // where the next one goes
        unsigned waits = 0;  // times it had to wait
        Clock::time_point waitEnds{};
        Clock::time_point last{};  // its last wrong token
        bool braked = false;       // in braked_ rather than free_
    };
    using Order = std::list<Record>;

    Record Fresh(const Group& group, size_t scale) const;
    bool Stale(const Record& record, Clock::time_point now) const;
    // The record of group, if kept; a stale one is forgotten first, and one whose wait has
    // ended is free again.
    std::optional<Order::iterator> Find(const Group& group, Clock::time_point now);
    // A new record for group, or none when every record kept waits.
    std::optional<Order::iterator> Make(const Group& group, Clock::time_point now);
    // The records whose wait has ended are free again, the stale ones forgotten.
    void ReleaseEnded(Clock::time_point now);
    void Forget(Order::iterator record);
    // Counts a wrong token; the record that reaches its budget within the window waits.
    void Count(Record& record, Clock::time_point now);
    // After a count: a record that waits now is kept among those never dropped, any other is
    // the most recent.
    void Place(Order::iterator record, Clock::time_point now);
    size_t Kept() const { return free_.size() + braked_.size(); }
    // The end of the longest wait among client's groups, or now; and whose it is.
    Clock::time_point WaitEnds(const http_server::ClientGroups& groups, Clock::time_point now,
                               std::string* who = nullptr);

    const Rules rules_;
    mutable std::mutex mutex_;
    Order free_;    // not waiting: the most recent wrong token first, the first to go last
    Order braked_;  // waiting: never dropped
    Record crowd_;  // the clients that found no room
    std::unordered_map<Group, Order::iterator, http_server::ClientGroupHash> index_;
};
