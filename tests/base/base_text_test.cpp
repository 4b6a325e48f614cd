/*
 * Pins the text helpers and the value-or-error type: UTF-8 validation, trimming, two styles of
 * escaping, duration text and the access rules of an expected value. Inputs are raw bytes where
 * the encoding matters. The UTF-8 and escaping tables print a failing row through the quoting
 * helper, so malformed bytes stay readable in the test log.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/expected.h"
#include "base/text.h"

using namespace duskway;
using namespace std::chrono_literals;

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid) << text::quoted(c.bytes);
}

TEST(Trim, RemovesEveryUnicodeWhiteSpaceButNothingElse) {
    EXPECT_EQ(text::trimUnicodeWhiteSpace(" \t\n example.org \r"), "example.org");
    EXPECT_EQ(text::trimUnicodeWhiteSpace("\u00A0\u3000x\u2028\u205F"), "x");
    EXPECT_EQ(text::trimUnicodeWhiteSpace("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
    EXPECT_EQ(text::trimUnicodeWhiteSpace("\u0085\u1680"), "");
    EXPECT_EQ(text::trimUnicodeWhiteSpace("a b"), "a b");
    // C2 is the lead byte of both U+0085 and U+00A0, but without its second byte it is no
    // character and so no white space.
    EXPECT_EQ(text::trimUnicodeWhiteSpace("\xC2"), "\xC2");  // malformed bytes are kept
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(text::quoted(""), "\"\"");
    EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(text::quoted("l1\nl2\tx\r"), "\"l1\\nl2\\tx\\r\"");
    EXPECT_EQ(text::quoted(std::string("\x01\x1b\x7f", 3)), "\"\\u{1}\\u{1b}\\u{7f}\"");
    // The C1 controls are escaped; the line separator is no control and stays.
    EXPECT_EQ(text::quoted("\xC2\x85\xE2\x80\xA8"), "\"\\u{85}\xE2\x80\xA8\"");
    EXPECT_EQ(text::quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(text::quoted("\xFF"), "\"\\x{ff}\"");
}

// Unlike quoted, this form adds no surrounding quotes, pads its hex digits and also escapes the
// line separator U+2028, so the result stays on one line.
TEST(Escaped, LeavesNoLineBreakOrControlAndKeepsTheRest) {
    struct Case {
        std::string text;
        const char* shown;
    };
    // The length 7 carries the embedded NUL along. In the last row C3 is followed by a bracket, so
    // only C3 is escaped and the bracket is kept.
    const Case cases[] = {
        {"io.ombrix.duskway.dnsproxy", "io.ombrix.duskway.dnsproxy"},
        {"a\nenabled=false\r\tb", "a\\nenabled=false\\r\\tb"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\x1b[31m\x00\x7f", 7), "\\x1b[31m\\x00\\x7f"},
        {"\xC2\x85 \xE2\x80\xA8", "\\u0085 \\u2028"},
        {"\xFF\xC3(caf\xC3\xA9", "\\xff\\xc3(caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::escaped(c.text), c.shown) << text::quoted(c.text);
        // Malformed input still has to give valid UTF-8, because each bad byte becomes plain ASCII
        // such as \xff.
        EXPECT_TRUE(text::isValidUtf8(text::escaped(c.text)));
    }
}

TEST(Duration, UsesTheLargestWholeUnitAndTrimsZeros) {
    struct Case {
        std::chrono::nanoseconds value;
        const char* text;
    };
    // The unit is the largest one with a non-zero whole part: 1500ms is 1.5s, but 250ms holds no
    // whole second and stays in milliseconds.
    const Case cases[] = {
        {0ns, "0ns"},      {10s, "10s"},           {1500ms, "1.5s"}, {250ms, "250ms"},   {4999873211ns, "4.999873211s"},
        {1us, "1\u00B5s"}, {1500ns, "1.5\u00B5s"}, {999ns, "999ns"}, {1001ms, "1.001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::durationText(c.value), c.text);
}

// A value converts directly, an error has to be wrapped in unexpected, and for a void value a
// default-constructed object means success.
TEST(ExpectedType, CarriesValueOrError) {
    Expected<int, std::string> good = 4;
    Expected<int, std::string> bad = unexpected(std::string("no"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no");
    EXPECT_EQ(bad.value_or(7), 7);
    Expected<void, int> done;
    Expected<void, int> failed = unexpected(3);
    EXPECT_TRUE(done);
    EXPECT_EQ(failed.error(), 3);
}
