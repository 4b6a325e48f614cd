#pragma once
// A bounded store of DNS responses keyed by question name, record type and class,
// that never hands out an answer past its lifetime. Capacity 0 switches it off:
// every operation is then a no-op and reads take no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/DNS/Message.h"

namespace duskway::cache {

using Message = platform::dns::Message;
using RecordType = platform::dns::RecordType;
using RecordClass = platform::dns::RecordClass;
using Instant = std::chrono::steady_clock::time_point;
// Monotonic time; injected so that lifetimes can be tested without waiting.
using Clock = std::function<Instant()>;

struct Key {
    std::string name;  // trimmed, trailing dots removed, ASCII lower case
    RecordType record_type;
    RecordClass class_;

    // `name` normalised as described above.
    static Key of(std::string_view name, RecordType record_type, RecordClass class_);

    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
};

struct Entry {
    Message response;
    Instant inserted;
    std::uint64_t sequence = 0;
    std::uint32_t ttl = 0;  // seconds

    // Whole seconds since insertion, saturated to 32 bits (0 if the clock reads earlier).
    std::uint32_t elapsed(Instant now) const noexcept;
    bool expired(Instant now) const noexcept { return elapsed(now) >= ttl; }
};

struct Inner {
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::uint64_t insertions = 0;

    // Makes room for one new key: drops every expired entry, then, if the cache is
    // still full, the oldest insertion.
    void evict(std::size_t capacity, Instant now);
};

class Cache {
public:
    Cache(std::size_t capacity, std::uint32_t max_ttl, Clock clock = &std::chrono::steady_clock::now);
    static Cache new_(std::size_t capacity, std::uint32_t max_ttl, Clock clock = &std::chrono::steady_clock::now) {
        return Cache(capacity, max_ttl, std::move(clock));
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Entries held, expired ones included.
    std::size_t len() const;
    bool is_empty() const { return len() == 0; }

    // A copy of the live entry's response whose answer and authority TTLs are lowered
    // to the lifetime left; an expired entry is removed and gives none.
    std::optional<Message> get(std::string_view name, RecordType record_type, RecordClass class_);

    // Stores a NOERROR or NXDOMAIN response without TC for its lifetime (capped at the
    // maximum TTL), with id 0, no EDNS and no additional records. False when not stored.
    bool insert(std::string_view name, RecordType record_type, RecordClass class_, const Message& response);

    // The smallest answer TTL; without answers, the first authority SOA's
    // min(MINIMUM, TTL); otherwise none.
    static std::optional<std::uint32_t> freshness(const Message& response);

    std::size_t capacity() const noexcept { return capacity_; }
    std::uint32_t max_ttl() const noexcept { return max_ttl_; }

private:
    std::size_t capacity_;
    std::uint32_t max_ttl_;
    Clock clock_;
    mutable std::mutex mutex_;
    Inner inner_;
};

}  // namespace duskway::cache
