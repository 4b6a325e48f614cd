/*
 * Checks the DNS layer in both directions: building and encoding queries, decoding messages, and
 * turning names and record types into text and back. Refusals are compared by kind or by exact
 * text, so a changed wording can break these tests. The tests share no state, and each table row
 * stands alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/dns.h"

using namespace duskway;
using Bytes = std::vector<std::uint8_t>;

TEST(DnsQuery, BuildsAStandardQueryWithEdns) {
    auto q = dns::query(0xBEEF, "example.com", dns::RecordType{1}, dns::RecordClass{1});
    ASSERT_TRUE(q);
    auto bytes = dns::encode(*q);
    ASSERT_TRUE(bytes);
    // The id is written high byte first, so 0xBEEF becomes 0xBE, 0xEF. The whole message is
    // compared, not just the question.
    const Bytes expected{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e',
                         3,    'c',  'o',  'm',  0, 0, 1, 0, 1, 0, 0, 41, 0x04, 0xD0, 0,   0,   0,   0,   0,   0};
    EXPECT_EQ(*bytes, expected);
}

TEST(DnsQuery, RootNamesAndRefusedNames) {
    auto root = dns::query(1, ".", dns::RecordType{2}, dns::RecordClass{1});
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->questions[0].name.isRoot());
    EXPECT_TRUE(root->questions[0].name.isFullyQualified());
    // An empty name is taken as the root too, but only "." counts as fully qualified.
    auto empty = dns::query(1, "", dns::RecordType{2}, dns::RecordClass{1});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->questions[0].name.isRoot());
    EXPECT_FALSE(empty->questions[0].name.isFullyQualified());
    // Both ask about the root on the wire.
    EXPECT_EQ(*dns::encode(*root), *dns::encode(*empty));

    // The 64-byte label is one over the limit, and the last name ends in a lone backslash with
    // nothing left to escape.
    const std::pair<std::string, std::string> refused[] = {
        {"a b.example", "illegal character in name"},
        {std::string(64, 'x') + ".example", "name label longer than 63 bytes"},
        {"a..example", "empty label in name"},
        {"bad\\", "bad escape in name"},
    };
    for (const auto& [name, text] : refused) {
        auto q = dns::query(1, name, dns::RecordType{1}, dns::RecordClass{1});
        ASSERT_FALSE(q) << name;
        EXPECT_EQ(q.error().kind(), error::Error::Kind::InvalidMessage);
        EXPECT_EQ(q.error().text(), text);
    }
}

TEST(DnsCodec, FaultsAreInvalidMessagesWithTheCodecsText) {
    auto decoded = dns::decode(Bytes(5, 0));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), "invalid DNS message: message shorter than a DNS header");
    dns::Message m;
    // The opcode field of a DNS header has four bits, so 200 cannot be encoded and must be
    // refused, not cut down.
    m.opcode = 200;
    auto encoded = dns::encode(m);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind(), error::Error::Kind::InvalidMessage);
}

TEST(DnsFreshId, DrawsVaryingIdentifiers) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(dns::fresh_id());
    // Even draws from 65536 values rarely repeat within 64, so the bound of 32 leaves wide room
    // for chance while a constant fails.
    EXPECT_GT(seen.size(), 32u);
}

TEST(DnsNameText, DropsOneTrailingDot) {
    // A dot after a backslash belongs to the label: a\. stays whole, and a\.. loses only its last
    // dot. Escapes and letter case come back as written.
    const std::pair<std::string, std::string> cases[] = {
        {".", ""},        {"", ""},          {"example.com.", "example.com"}, {"example.com", "example.com"},
        {"a\\.", "a\\."}, {"a\\..", "a\\."}, {"A\\032b.", "A\\032b"},
    };
    for (const auto& [in, out] : cases) {
        auto name = dns::Name::parse(in);
        ASSERT_TRUE(name) << in;
        EXPECT_EQ(dns::name_text(*name), out) << in;
    }
}

TEST(DnsRecordTypeText, NamesElevenTypesAndNumbersTheRest) {
    // 65 and 10 come out as numbers although the parser accepts https and NULL for them, so the
    // two functions are not mirror images.
    const std::pair<std::uint16_t, std::string> cases[] = {
        {1, "A"},     {2, "NS"},      {5, "CNAME"}, {6, "SOA"},     {12, "PTR"},
        {15, "MX"},   {16, "TXT"},    {28, "AAAA"}, {33, "SRV"},    {41, "OPT"},
        {255, "ANY"}, {65, "TYPE65"}, {0, "TYPE0"}, {10, "TYPE10"}, {65535, "TYPE65535"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(dns::record_type_text(dns::RecordType{value}), text);
}

TEST(DnsParseRecordType, AcceptsTypeNumbersAndMnemonics) {
    // Outer blanks are trimmed, including the no-break and ideographic spaces, case is ignored,
    // and a number may have one plus sign and leading zeros.
    const std::pair<std::string, std::uint16_t> accepted[] = {
        {" aaaa ", 28}, {"type+28", 28}, {"TYPE65535", 65535}, {"Type0", 0},           {"TYPE007", 7},
        {"https", 65},  {"NULL", 10},    {"nsap-ptr", 23},     {"\u00a0mx\u3000", 15}, {"ANY", 255},
    };
    for (const auto& [text, value] : accepted) {
        auto type = dns::parse_record_type(text);
        ASSERT_TRUE(type) << text;
        EXPECT_EQ(type->value, value) << text;
    }
    // 65536 is one past the 16-bit range. The message quotes the input before trimming, with the
    // tab written as an escape.
    const std::pair<std::string, std::string> refused[] = {
        {"TYPE65536", "\"TYPE65536\" is not a record type"},
        {"TYPE", "\"TYPE\" is not a record type"},
        {"TYPE+", "\"TYPE+\" is not a record type"},
        {"TYPE-1", "\"TYPE-1\" is not a record type"},
        {"TYPE++1", "\"TYPE++1\" is not a record type"},
        {"TYPE 1", "\"TYPE 1\" is not a record type"},
        {"TYPE1x", "\"TYPE1x\" is not a record type"},
        {" bogus\t", "\" bogus\\t\" is not a record type"},
        {"", "\"\" is not a record type"},
    };
    for (const auto& [text, message] : refused) {
        auto type = dns::parse_record_type(text);
        ASSERT_FALSE(type) << text;
        EXPECT_EQ(type.error().kind(), error::Error::Kind::InvalidMessage);
        EXPECT_EQ(type.error().text(), message);
    }
}
