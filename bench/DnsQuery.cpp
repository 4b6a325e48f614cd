/*
 * Encodes and checks DNS messages byte by byte, high byte first. makeQuery writes a question and
 * querySet numbers a batch of them; answers later holds a reply against the query that was sent,
 * and syntheticAnswer writes a reply that passes that check for types 1 and 28 but not for others.
 * Both of these locate the question through questionEnd.
 */
#include "bench/DnsQuery.h"

#include <sys/random.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "Platform/DNS/Name.h"

namespace duskway::bench {

namespace {

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Does no bounds check, so callers first make sure that at + 1 lies inside the message.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint16_t randomId() {
    std::uint16_t id = 0;
    // A signal or a short read gives another result than 2, so the call repeats until both bytes
    // are filled.
    while (::getrandom(&id, sizeof id, 0) != sizeof id) {
    }
    return id;
}

// Where the first question ends, or 0 when the message holds none.
std::size_t questionEnd(std::span<const std::uint8_t> message) {
    if (message.size() < 12 || get16(message, 4) != 1) return 0;
    std::size_t at = 12;
    while (at < message.size() && message[at] != 0) {
        // Length bytes stop at 63; a set top bit marks a compression pointer or a reserved form,
        // which is refused rather than followed.
        if ((message[at] & 0xC0) != 0) return 0;
        at += message[at] + 1u;
    }
    // Here `at` is on the root byte, followed by two bytes of type and two of class. For "a.test"
    // it is 12 + 2 + 5 = 19, so the question ends at 24. A name that runs off the end fails this
    // test too.
    return at + 5 <= message.size() ? at + 5 : 0;
}

}  // namespace

// Labels must be 1 to 63 bytes long, since their lengths go out unchecked; an empty name gives
// just the root.
DnsQuery makeQuery(std::string name, std::uint16_t type) {
    DnsQuery query{std::move(name), type, {}};
    auto& wire = query.wire;
    // Header, the name's labels with their length bytes and the root, type and class.
    wire.reserve(12 + query.name.size() + 2 + 4);
    put16(wire, randomId());
    put16(wire, 0x0100);  // RD
    put16(wire, 1);
    put16(wire, 0);
    put16(wire, 0);
    put16(wire, 0);
    std::size_t start = 0;
    const auto& text = query.name;
    while (start < text.size()) {
        auto dot = std::min(text.find('.', start), text.size());
        wire.push_back(static_cast<std::uint8_t>(dot - start));
        wire.insert(wire.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    wire.push_back(0);
    put16(wire, type);
    put16(wire, 1);  // IN
    return query;
}

std::vector<DnsQuery> querySet(const std::string& label, std::size_t count) {
    std::vector<DnsQuery> queries;
    queries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        queries.push_back(makeQuery(fmt::format("q{}-{}.bench.test", i, label), i % 2 == 0 ? 1 : 28));
    }
    return queries;
}

bool answers(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
    auto end = questionEnd(query);
    if (end == 0 || answer.size() < end) return false;
    if (get16(answer, 0) != get16(query, 0)) return false;
    // The response bit must be set and the response code zero, so NXDOMAIN counts as no answer.
    if ((answer[2] & 0x80) == 0 || (answer[3] & 0x0f) != 0) return false;
    if (get16(answer, 6) == 0) return false;
    // Exits and resolvers may change the case of the name; compare without it, by ASCII
    // alone (the locale's tolower cost more than the rest of the check).
    auto text = [end](std::span<const std::uint8_t> message) {
        return std::string_view(reinterpret_cast<const char*>(message.data()) + 12, end - 12);
    };
    // The compared slice also covers type and class, so a reply to the other record type fails.
    if (!platform::dns::labelsEqual(text(answer), text(query))) return false;
    return get16(answer, 4) == 1;
}

// The query must be one that questionEnd accepts, because its result is used here without a test
// for 0.
Bytes syntheticAnswer(std::span<const std::uint8_t> query, std::uint16_t type) {
    auto end = questionEnd(query);
    Bytes reply{query[0], query[1]};
    // 0x79 keeps the opcode and RD and clears AA and TC: makeQuery's 0x01 becomes 0x81.
    reply.push_back(static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)));
    bool known = type == 1 || type == 28;
    reply.push_back(known ? 0x80 : 0x83);
    put16(reply, 1);
    put16(reply, known ? 1 : 0);
    put16(reply, 0);
    put16(reply, 0);
    reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<long>(end));
    if (!known) return reply;
    // Stays within 1 to 250: a first id byte of 255 gives 6.
    const std::uint8_t last = static_cast<std::uint8_t>(1 + query[0] % 250);
    // A compression pointer to offset 12, where the copied question's name begins.
    put16(reply, 0xC00C);
    put16(reply, type);
    put16(reply, 1);
    // The TTL is 32 bits wide: a zero upper half, then 300 seconds.
    put16(reply, 0);
    put16(reply, 300);
    if (type == 1) {
        put16(reply, 4);
        reply.insert(reply.end(), {192, 0, 2, last});
    } else {
        put16(reply, 16);
        Bytes address(16, 0);
        address[0] = 0x20;
        address[1] = 0x01;
        address[2] = 0x0d;
        address[3] = 0xb8;
        address[15] = last;
        reply.insert(reply.end(), address.begin(), address.end());
    }
    return reply;
}

// The prefix holds 16 bits, so a message may have at most 65535 bytes.
Bytes framed(std::span<const std::uint8_t> message) {
    Bytes out;
    out.reserve(message.size() + 2);
    put16(out, static_cast<std::uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace duskway::bench
