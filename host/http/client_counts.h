// Connections per client address and per IPv6 prefix (http/client_groups.h), counted across all
// I/O threads: a client's connections land on any of them. The counts are kept in shards, each
// with its own lock, so that threads that count different clients don't meet.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/client_groups.h"

namespace http_server {

class ClientCounts {
public:
    // maxPerClient: what one address may hold; a prefix holds its scale of it.
    explicit ClientCounts(size_t maxPerClient) : maxPerClient_(maxPerClient) {}

    // Counts one more connection in each of groups, unless one of them holds its share already:
    // then nothing is counted, and the answer says which is full.
    std::optional<std::string> Add(const ClientGroups& groups);
    // Counts one connection less in each of groups, which Add counted.
    void Remove(const ClientGroups& groups);

private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<ClientGroup, size_t, ClientGroupHash> counts;
    };
    Shard& ShardOf(const ClientGroup& group);
    // One more in group, unless it is full: then why.
    std::optional<std::string> AddOne(const ClientGroup& group);
    void RemoveOne(const ClientGroup& group);

    // Enough that the I/O threads rarely count in the same shard at once.
    static constexpr size_t kShards = 64;
    const size_t maxPerClient_;
    std::array<Shard, kShards> shards_;
};

}  // namespace http_server
