/*
 * Checks how domain names are read from text, printed, measured and compared, and how record type
 * numbers map to mnemonics and back. Parsing yields unescaped labels and a flag for the final dot;
 * printing escapes them again so that the output parses to the same labels. Limits are probed on
 * both sides of the largest allowed value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/DNS/Name.h"
#include "Platform/DNS/RecordType.h"

using namespace platform::dns;

TEST(NameParse, AcceptsPresentationText) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;
        bool fullyQualified;
        std::string printed;
    };
    // Escapes are decimal: \032 is a space and \065 is "A", which prints plainly because it needs
    // no escape. An escaped dot stays inside its label. Bytes beyond ASCII are accepted raw but
    // printed as escapes, so 0xC3 comes out as \195.
    const Case cases[] = {
        {"", {}, false, ""},
        {".", {}, true, "."},
        {"example.com", {"example", "com"}, false, "example.com"},
        {"Example.COM.", {"Example", "COM"}, true, "Example.COM."},
        {"a\\.b.c", {"a.b", "c"}, false, "a\\.b.c"},
        {"a\\032b", {"a b"}, false, "a\\032b"},
        {"\\065\\\\x", {"A\\x"}, false, "A\\\\x"},
        {"caf\xc3\xa9.fr", {"caf\xc3\xa9", "fr"}, false, "caf\\195\\169.fr"},
        {std::string(63, 'a') + ".b", {std::string(63, 'a'), "b"}, false, std::string(63, 'a') + ".b"},
    };
    for (const auto& c : cases) {
        auto name = Name::parse(c.text);
        ASSERT_TRUE(name) << c.text << ": " << name.error();
        EXPECT_EQ(name->labels(), c.labels) << c.text;
        EXPECT_EQ(name->isFullyQualified(), c.fullyQualified) << c.text;
        EXPECT_EQ(name->text(), c.printed) << c.text;
        // What is printed reads back as the same name.
        auto again = Name::parse(name->text());
        ASSERT_TRUE(again) << name->text();
        // Labels are compared as strings because Name equality ignores case and would hide a
        // changed letter.
        EXPECT_EQ(again->labels(), c.labels);
    }
}

TEST(NameParse, RefusesWhatCannotBeAName) {
    // Four labels of 63 bytes make 257 bytes on the wire.
    std::string tooLong;
    for (int i = 0; i < 4; ++i) tooLong += std::string(63, 'x') + ".";
    struct Case {
        std::string text;
        std::string fault;
    };
    // An escape that starts with a digit needs three digits and a value up to 255, so \25, \2x5
    // and \256 all fail.
    const Case cases[] = {
        {"a b.com", "illegal character in name"},
        {"a\tb", "illegal character in name"},
        {std::string("a\x7f"), "illegal character in name"},
        {"a..b", "empty label in name"},
        {".a", "empty label in name"},
        {"a\\", "bad escape in name"},
        {"a\\25", "bad escape in name"},
        {"a\\256", "bad escape in name"},
        {"a\\2x5", "bad escape in name"},
        {std::string(64, 'a'), "name label longer than 63 bytes"},
        {tooLong, "name longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        auto name = Name::parse(c.text);
        ASSERT_FALSE(name) << c.text;
        EXPECT_EQ(name.error(), c.fault) << c.text;
    }
    // 253 bytes of text (255 on the wire) is the longest name.
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    auto name = Name::parse(longest);
    ASSERT_TRUE(name);
    // Three labels of 64 bytes with their length byte, one of 62 and the root byte make 255. The
    // root is counted although the text has no final dot.
    EXPECT_EQ(name->wireLength(), 255u);
}

TEST(NameEquality, IgnoresAsciiCaseButNotQualification) {
    EXPECT_EQ(*Name::parse("WWW.Example.com."), *Name::parse("www.example.COM."));
    EXPECT_NE(*Name::parse("www.example.com."), *Name::parse("www.example.com"));
    EXPECT_NE(*Name::parse("www.example.com"), *Name::parse("www.example.org"));
    EXPECT_NE(*Name::parse("a.b"), *Name::parse("a"));
    // Only ASCII letters fold.
    EXPECT_NE(*Name::parse("\\195\\137"), *Name::parse("\\195\\169"));
    EXPECT_NE(*Name::parse(""), *Name::parse("."));
}

TEST(RecordTypeMnemonics, NameTheRegistryBothWays) {
    EXPECT_EQ(recordTypeMnemonic(RecordType{28}), "AAAA");
    EXPECT_EQ(recordTypeMnemonic(RecordType{10}), "NULL");
    EXPECT_EQ(recordTypeMnemonic(RecordType{23}), "NSAP-PTR");
    EXPECT_EQ(recordTypeMnemonic(RecordType{65280}), std::nullopt);
    EXPECT_EQ(recordTypeFromMnemonic("https"), RecordType{65});
    EXPECT_EQ(recordTypeFromMnemonic("Any"), RecordType{255});
    // The whole text must match, so a known mnemonic with an extra letter is not found.
    EXPECT_EQ(recordTypeFromMnemonic("AAAAA"), std::nullopt);
    EXPECT_EQ(recordTypeFromMnemonic(""), std::nullopt);
}
