/*
 * Drives the response cache through inserts and lookups over a clock that the tests move by hand,
 * so nothing sleeps. Small builders make example.com messages whose TTLs, SOA and response code
 * decide how the cache treats them. An entry's lifetime comes from the message, is capped by the
 * maximum TTL and counts down in whole seconds. The other groups cover what is refused, how names
 * are normalised into keys and which entry goes when the cache is full.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/cache.h"

using namespace duskway;
using namespace std::chrono_literals;
using platform::dns::Edns;
using platform::dns::Message;
using platform::dns::Name;
using platform::dns::Question;
using platform::dns::Record;
using platform::dns::RecordClass;
using platform::dns::RecordType;

namespace {

constexpr RecordType kA{RecordType::A};
constexpr RecordType kAAAA{RecordType::AAAA};
constexpr RecordClass kIN{RecordClass::IN};
constexpr RecordClass kCH{RecordClass::CH};

// Dereferences the parse result unchecked, so pass only text that is a valid name.
Name name(const char* text) { return *Name::parse(text); }

// The last address byte lets a test tell otherwise equal records apart.
Record a(std::uint32_t ttl, std::uint8_t last = 1) {
    return Record{name("example.com."), kA, kIN, ttl, {192, 0, 2, last}};
}

// Writes a name in DNS wire form, each label after its length and a zero byte at the end:
// ns.example.com takes 3 + 8 + 4 + 1 = 16 bytes. Label lengths are not checked, so keep them
// between 1 and 63.
void putName(std::vector<std::uint8_t>& out, std::initializer_list<const char*> labels) {
    for (std::string label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Most significant byte first, as DNS wants: 900 becomes 00 00 03 84. The shift has to be
    // signed for the loop to end below zero.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The record's own TTL and the MINIMUM, the last number of the RDATA, are separate arguments
// because the negative lifetime is the smaller of the two.
Record soa(std::uint32_t ttl, std::uint32_t minimum) {
    std::vector<std::uint8_t> rdata;
    putName(rdata, {"ns", "example", "com"});
    putName(rdata, {"host", "example", "com"});
    for (std::uint32_t v : {1u, 7200u, 3600u, 1209600u}) put32(rdata, v);
    put32(rdata, minimum);
    return Record{name("example.com."), RecordType{RecordType::SOA}, kIN, ttl, rdata};
}

// The question stays example.com even when a test stores the message under another name; the key
// comes from the arguments of insert.
Message response(std::vector<Record> answers, std::vector<Record> authority = {}, std::uint8_t rcode = 0) {
    Message m;
    // Not zero, so that a test can see the cache clear it.
    m.id = 0x4242;
    m.response = true;
    m.recursionDesired = true;
    m.recursionAvailable = true;
    m.rcode = rcode;
    m.questions.push_back(Question{name("example.com."), kA, kIN});
    m.answers = std::move(answers);
    m.authority = std::move(authority);
    return m;
}

// A cache over a clock the test moves by hand.
struct Fixture {
    // Declared before the cache, so it is initialised before the clock function could read it.
    cache::Instant now = cache::Instant{} + 1000s;
    cache::Cache cache;
    // The clock captures this fixture's address, so a fixture must not be copied or moved.
    explicit Fixture(std::size_t capacity = 8, std::uint32_t max_ttl = 3600)
        : cache(capacity, max_ttl, [this] { return now; }) {}
};

// Lists the answers first and the authority records after them.
std::vector<std::uint32_t> ttls(const Message& m) {
    std::vector<std::uint32_t> out;
    for (const auto& r : m.answers) out.push_back(r.ttl);
    for (const auto& r : m.authority) out.push_back(r.ttl);
    return out;
}

}  // namespace

// With answers present the SOA is ignored, so 300 wins over its 10 and 5; without them the
// lifetime is min(3600, 900) = 900. In the last row the two zero bytes are two root names with the
// numbers missing, which gives no lifetime rather than an error.
TEST(CacheFreshness, ComesFromAnswersOrTheNegativeCachingSoa) {
    struct Case {
        const char* what;
        Message message;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"smallest answer TTL", response({a(300), a(60, 2)}), 60},
        {"answers win over an SOA", response({a(300)}, {soa(10, 5)}), 300},
        {"SOA MINIMUM below its TTL", response({}, {soa(3600, 900)}, 3), 900},
        {"SOA TTL below its MINIMUM", response({}, {soa(100, 900)}, 3), 100},
        {"no answers, no SOA", response({}, {}, 3), std::nullopt},
        {"an SOA whose RDATA is cut short",
         response({}, {Record{name("example.com."), RecordType{RecordType::SOA}, kIN, 60, {0, 0}}}, 3), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache::Cache::freshness(c.message), c.expected) << c.what;
    }
}

TEST(CacheLifetime, ReturnedTtlsCountDownAndTheEntryExpiresAtItsLifetime) {
    Fixture f;
    auto stored = response({a(300), a(60, 2)}, {soa(500, 400)});
    ASSERT_TRUE(f.cache.insert("example.com", kA, kIN, stored));

    f.now += 20s;
    auto hit = f.cache.get("example.com", kA, kIN);
    ASSERT_TRUE(hit);
    // The lifetime is the smallest answer TTL, 60. After 20 s each record shows the 40 s left to
    // the entry, even the one that was stored with 300.
    EXPECT_EQ(ttls(*hit), (std::vector<std::uint32_t>{40, 40, 40}));

    // Lowering the TTLs of a copy leaves the stored entry alone.
    f.now += 19s + 999ms;
    hit = f.cache.get("example.com", kA, kIN);
    ASSERT_TRUE(hit);
    // 39.999 s have passed; they count as 39 whole seconds, and 60 - 39 = 21.
    EXPECT_EQ(ttls(*hit), (std::vector<std::uint32_t>{21, 21, 21}));

    f.now += 20s + 1ms;  // 60 whole seconds elapsed
    // This has to come before the lookup, because it is the lookup that removes the expired entry.
    EXPECT_EQ(f.cache.len(), 1u);
    EXPECT_FALSE(f.cache.get("example.com", kA, kIN));
    EXPECT_TRUE(f.cache.is_empty());
}

// The cap of 30 replaces the answer's 300: 1 s is left after 29, and at exactly 30 the entry is
// gone, so it is not served with a TTL of 0.
TEST(CacheLifetime, IsCappedByTheMaximumTtl) {
    Fixture f(8, 30);
    ASSERT_TRUE(f.cache.insert("example.com", kA, kIN, response({a(300)})));
    f.now += 29s;
    auto hit = f.cache.get("example.com", kA, kIN);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->answers[0].ttl, 1u);
    f.now += 1s;
    EXPECT_FALSE(f.cache.get("example.com", kA, kIN));
}

TEST(CacheLifetime, NegativeAnswerLivesForTheSoaMinimum) {
    Fixture f;
    ASSERT_TRUE(f.cache.insert("gone.example", kA, kIN, response({}, {soa(3600, 900)}, 3)));
    f.now += 899s;
    EXPECT_TRUE(f.cache.get("gone.example", kA, kIN));
    f.now += 1s;
    EXPECT_FALSE(f.cache.get("gone.example", kA, kIN));
}

TEST(CacheInsert, RefusesWhatMustNotBeStored) {
    auto truncated = response({a(60)});
    truncated.truncated = true;
    auto query = response({a(60)});
    query.response = false;
    auto badvers = response({a(60)});  // header code 0, extended code 1: BADVERS
    badvers.edns = Edns{};
    // The extended code holds the bits above the header's four, so the full code is 1 * 16 + 0 =
    // 16 although the header alone says success.
    badvers.edns->extendedRcode = 1;
    struct Case {
        const char* what;
        Message message;
        std::uint32_t max_ttl;
    } cases[] = {
        {"SERVFAIL", response({a(60)}, {}, 2), 3600},
        {"REFUSED", response({a(60)}, {}, 5), 3600},
        {"TC set", truncated, 3600},
        {"a query", query, 3600},
        {"an extended response code", badvers, 3600},
        {"lifetime 0", response({a(0), a(60, 2)}), 3600},
        {"maximum TTL 0", response({a(60)}), 0},
        {"NXDOMAIN without SOA", response({}, {}, 3), 3600},
    };
    for (const auto& c : cases) {
        // A new cache for each row, so the emptiness check speaks for that row only.
        Fixture f(8, c.max_ttl);
        EXPECT_FALSE(f.cache.insert("example.com", kA, kIN, c.message)) << c.what;
        EXPECT_TRUE(f.cache.is_empty()) << c.what;
    }
}

TEST(CacheInsert, StoresACopyWithoutIdEdnsOrAdditionalRecords) {
    Fixture f;
    // All TTLs are 60 and the clock stands still, so the countdown changes nothing and whole
    // messages can be compared.
    auto message = response({a(60)}, {soa(60, 60)});
    message.edns = Edns{};
    message.additional.push_back(a(60, 9));
    ASSERT_TRUE(f.cache.insert("example.com", kA, kIN, message));

    auto hit = f.cache.get("example.com", kA, kIN);
    ASSERT_TRUE(hit);
    auto expected = message;
    expected.id = 0;
    expected.edns.reset();
    expected.additional.clear();
    EXPECT_EQ(*hit, expected);
}

TEST(CacheKey, SpellingsOfOneNameShareAnEntryButTypeAndClassDoNot) {
    Fixture f;
    ASSERT_TRUE(f.cache.insert("Example.COM.", kA, kIN, response({a(60)})));
    // Letter case, outer white space and trailing dots, even several, do not count in the key.
    for (const char* spelling : {"example.com", "EXAMPLE.COM.", " example.com ", "\texample.com..\n", "example.com."}) {
        EXPECT_TRUE(f.cache.get(spelling, kA, kIN)) << '"' << spelling << '"';
    }
    EXPECT_FALSE(f.cache.get("example.com", kAAAA, kIN));
    EXPECT_FALSE(f.cache.get("example.com", kA, kCH));
    EXPECT_FALSE(f.cache.get("www.example.com", kA, kIN));

    // A second spelling replaces the entry rather than adding one.
    ASSERT_TRUE(f.cache.insert(" EXAMPLE.com", kA, kIN, response({a(60, 7)})));
    EXPECT_EQ(f.cache.len(), 1u);
    // The final byte 7 shows that the newer response took the place of the first.
    EXPECT_EQ(f.cache.get("example.com", kA, kIN)->answers[0].rdata.back(), 7);
}

TEST(CacheEviction, ExpiredEntriesGoFirstAllOfThem) {
    Fixture f(3);
    ASSERT_TRUE(f.cache.insert("old1", kA, kIN, response({a(10)})));
    ASSERT_TRUE(f.cache.insert("old2", kA, kIN, response({a(10)})));
    ASSERT_TRUE(f.cache.insert("live", kA, kIN, response({a(100)})));
    f.now += 10s;
    EXPECT_EQ(f.cache.len(), 3u);  // expired entries still count until something removes them

    ASSERT_TRUE(f.cache.insert("new", kA, kIN, response({a(100)})));
    // One free slot would have been enough, but both expired entries went: 3 - 2 + 1 = 2.
    EXPECT_EQ(f.cache.len(), 2u);
    EXPECT_TRUE(f.cache.get("live", kA, kIN));
    EXPECT_TRUE(f.cache.get("new", kA, kIN));
}

TEST(CacheEviction, OtherwiseTheOldestInsertionGoesEvenIfReadRecently) {
    Fixture f(2);
    ASSERT_TRUE(f.cache.insert("first", kA, kIN, response({a(100)})));
    ASSERT_TRUE(f.cache.insert("second", kA, kIN, response({a(100)})));
    // This read is there to show that a lookup does not renew an entry's age.
    ASSERT_TRUE(f.cache.get("first", kA, kIN));

    ASSERT_TRUE(f.cache.insert("third", kA, kIN, response({a(100)})));
    EXPECT_EQ(f.cache.len(), 2u);
    EXPECT_FALSE(f.cache.get("first", kA, kIN));
    EXPECT_TRUE(f.cache.get("second", kA, kIN));

    // Re-inserting a present key into the full cache evicts nothing, and renews its age:
    // "third" is now the oldest insertion.
    ASSERT_TRUE(f.cache.insert("second", kA, kIN, response({a(100)})));
    EXPECT_EQ(f.cache.len(), 2u);
    // Reading "third" does not protect it either; it still goes when "fourth" arrives.
    EXPECT_TRUE(f.cache.get("third", kA, kIN));
    ASSERT_TRUE(f.cache.insert("fourth", kA, kIN, response({a(100)})));
    EXPECT_FALSE(f.cache.get("third", kA, kIN));
    EXPECT_TRUE(f.cache.get("second", kA, kIN));
}

TEST(CacheCapacityZero, StoresNothing) {
    int reads = 0;
    cache::Cache off(0, 3600, [&reads] {
        ++reads;
        return cache::Instant{};
    });
    EXPECT_FALSE(off.insert("example.com", kA, kIN, response({a(60)})));
    EXPECT_FALSE(off.get("example.com", kA, kIN));
    EXPECT_EQ(off.len(), 0u);
    EXPECT_TRUE(off.is_empty());
    // With capacity zero each call returns before it asks for the time.
    EXPECT_EQ(reads, 0);
}
