/*
 * Keeps the number of open connections per client group in hash maps spread over locked shards.
 * Add takes a client's groups through AddOne and, at the first full one, undoes its own earlier
 * steps with RemoveOne; Remove counts the same groups down again. One shard lock is held at a
 * time, so no lock order matters between threads.
 */
#include "http/client_counts.h"

namespace http_server {

ClientCounts::Shard& ClientCounts::ShardOf(const ClientGroup& group) {
    return shards_[ClientGroupHash()(group) % kShards];
}

std::optional<std::string> ClientCounts::AddOne(const ClientGroup& group) {
    Shard& shard = ShardOf(group);
    std::lock_guard<std::mutex> lock(shard.mutex);
    size_t& count = shard.counts[group];
    // A count of 0 passes whatever the limit, so the entry that the lookup may just have made is
    // counted up, and a refusal leaves no empty one behind.
    if (count != 0 && count >= group.Limit(maxPerClient_)) {
        return std::to_string(count) + " connections of " +
               (group.IsAddress() ? "this client" : Describe(group)) + " are open";
    }
    ++count;
    return std::nullopt;
}

void ClientCounts::RemoveOne(const ClientGroup& group) {
    Shard& shard = ShardOf(group);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto count = shard.counts.find(group);
    if (count != shard.counts.end() && --count->second == 0) {
        shard.counts.erase(count);
    }
}

std::optional<std::string> ClientCounts::Add(const ClientGroups& groups) {
    // Group by group, each under its own shard's lock; when one is full, those counted already
    // are taken back.
    for (const ClientGroup* group = groups.begin(); group != groups.end(); ++group) {
        if (std::optional<std::string> full = AddOne(*group)) {
            for (const ClientGroup* counted = groups.begin(); counted != group; ++counted) {
                RemoveOne(*counted);
            }
            return full;
        }
    }
    return std::nullopt;
}

void ClientCounts::Remove(const ClientGroups& groups) {
    for (const ClientGroup& group : groups) {
        RemoveOne(group);
    }
}

}  // namespace http_server
