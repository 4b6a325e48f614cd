/*
 * Answers repeated DNS questions from a hash map of earlier responses. Storing checks that a
 * response may be kept, works out its lifetime, strips what belonged to one exchange and stamps it
 * with a time and a sequence number. Lookup builds its key through the same normalisation, copies
 * the entry out and lowers the TTLs of the copy. Both work on one map under one mutex, while the
 * eviction helper takes no lock itself and relies on its caller holding it.
 */
#include "src/cache.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace duskway::cache {

namespace {

// Only ASCII letters are folded; other bytes stay as they are. All trailing dots go, so
// "Example.COM." and "example.com" share one entry, and the root "." becomes the empty name.
std::string normalise(std::string_view name) {
    std::string text(text::trimUnicodeWhiteSpace(name));
    while (!text.empty() && text.back() == '.') text.pop_back();
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The header carries just the low four bits of the code. BADVERS (16) has extended part 1 and low
// bits 0, so judged by the header alone it would pass for NOERROR and be stored.
std::uint8_t fullRcode(const Message& message) {
    const unsigned extended = message.edns ? message.edns->extendedRcode : 0;
    return extended == 0 ? message.rcode : 0xFF;  // any extended code is neither NOERROR nor NXDOMAIN
}

void lowerTtls(std::vector<platform::dns::Record>& records, std::uint32_t remaining) {
    for (auto& record : records) record.ttl = std::min(record.ttl, remaining);
}

}  // namespace

Key Key::of(std::string_view name, RecordType record_type, RecordClass class_) {
    return Key{normalise(name), record_type, class_};
}

std::size_t KeyHash::operator()(const Key& key) const noexcept {
    std::size_t hash = std::hash<std::string>{}(key.name);
    const std::size_t numbers = (std::size_t{key.record_type.value} << 16) | key.class_.value;
    return hash ^ (numbers + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

std::uint32_t Entry::elapsed(Instant now) const noexcept {
    if (now <= inserted) return 0;
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - inserted).count();
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // Saturating matters because a plain cast would wrap, and a very old entry could look fresh
    // again.
    return seconds >= std::int64_t{max} ? max : static_cast<std::uint32_t>(seconds);
}

void Inner::evict(std::size_t capacity, Instant now) {
    std::erase_if(entries, [now](const auto& item) { return item.second.expired(now); });
    // The sweep above may already have freed room. The empty test keeps erase from being given
    // end() when the capacity is 0.
    if (entries.size() < capacity || entries.empty()) return;
    // Age here means insertion, not last use: a lookup leaves the sequence alone, so a popular
    // entry is dropped as readily as an idle one. The search is linear in the number of entries.
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    entries.erase(oldest);
}

Cache::Cache(std::size_t capacity, std::uint32_t max_ttl, Clock clock)
    : capacity_(capacity), max_ttl_(max_ttl), clock_(std::move(clock)) {}

std::size_t Cache::len() const {
    if (capacity_ == 0) return 0;
    std::lock_guard lock(mutex_);
    return inner_.entries.size();
}

std::optional<Message> Cache::get(std::string_view name, RecordType record_type, RecordClass class_) {
    if (capacity_ == 0) return std::nullopt;
    const Key key = Key::of(name, record_type, class_);
    Message copy;
    std::uint32_t remaining = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = inner_.entries.find(key);
        if (it == inner_.entries.end()) return std::nullopt;
        const Instant now = clock_();
        if (it->second.expired(now)) {
            inner_.entries.erase(it);
            return std::nullopt;
        }
        copy = it->second.response;
        // At least 1, since expired() has just ruled out elapsed >= ttl; the unsigned subtraction
        // cannot wrap. An entry with ttl 300 read after 40 seconds gives 260.
        remaining = it->second.ttl - it->second.elapsed(now);
    }
    lowerTtls(copy.answers, remaining);
    lowerTtls(copy.authority, remaining);
    return copy;
}

std::optional<std::uint32_t> Cache::freshness(const Message& response) {
    if (!response.answers.empty()) {
        return std::min_element(response.answers.begin(), response.answers.end(),
                                [](const auto& a, const auto& b) { return a.ttl < b.ttl; })
            ->ttl;
    }
    for (const auto& record : response.authority) {
        if (record.type.value != RecordType::SOA) continue;
        const auto minimum = platform::dns::soaMinimum(record);
        // An SOA whose minimum cannot be read ends the search without a lifetime, so insert
        // refuses the response.
        if (!minimum) return std::nullopt;
        return std::min(*minimum, record.ttl);
    }
    return std::nullopt;
}

bool Cache::insert(std::string_view name, RecordType record_type, RecordClass class_, const Message& response) {
    if (capacity_ == 0) return false;
    if (!response.response || response.truncated) return false;
    const std::uint8_t rcode = fullRcode(response);
    if (rcode != 0 && rcode != 3) return false;
    const auto fresh = freshness(response);
    if (!fresh) return false;
    const std::uint32_t lifetime = std::min(*fresh, max_ttl_);
    // An entry with lifetime 0 would count as expired from the moment it was stored.
    if (lifetime == 0) return false;

    Message stored = response;
    // The id belongs to the query that fetched this response. Hits come back with id 0, so whoever
    // answers a client from them has to set that client's id.
    stored.id = 0;
    stored.edns.reset();
    stored.additional.clear();
    Key key = Key::of(name, record_type, class_);

    std::lock_guard lock(mutex_);
    const Instant now = clock_();
    // Replacing an existing key needs no room, so nothing else is evicted for it.
    if (inner_.entries.size() >= capacity_ && !inner_.entries.contains(key)) inner_.evict(capacity_, now);
    // A replaced entry also gets a new number and so becomes the newest for eviction.
    const std::uint64_t sequence = ++inner_.insertions;
    inner_.entries.insert_or_assign(std::move(key), Entry{std::move(stored), now, sequence, lifetime});
    return true;
}

}  // namespace duskway::cache
