/*
 * Checks PropertyValue, a tree of booleans, integers, reals, texts, lists and dictionaries, and
 * PropertyListSerialization, which writes such a tree as JSON text and reads it back. The common
 * thread is that a value's kind is never changed silently: what cannot keep its kind or cannot be
 * read back is refused with a FoundationError. Errors from the reader may also carry the position
 * where parsing stopped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PropertyListSerialization.h"
#include "Platform/Foundation/PropertyValue.h"

namespace property_list_test {

using platform::FoundationError;
using platform::PropertyListSerialization;
using platform::PropertyValue;
using platform::TextPosition;
using Kind = PropertyValue::Kind;

TEST(PropertyValue, KindsStayApart) {
    const PropertyValue boolean(true);
    const PropertyValue integer(53);
    const PropertyValue real(53.0);
    const PropertyValue text("53");
    EXPECT_EQ(boolean.kind(), Kind::boolean);
    EXPECT_EQ(integer.kind(), Kind::integer);
    EXPECT_EQ(real.kind(), Kind::real);
    EXPECT_EQ(text.kind(), Kind::text);
    // An accessor returns a pointer to the value only for its own kind and null for the others; it
    // never converts.
    EXPECT_EQ(boolean.integer(), nullptr);
    EXPECT_EQ(real.integer(), nullptr);
    EXPECT_EQ(integer.real(), nullptr);
    EXPECT_EQ(text.integer(), nullptr);
    // Equality compares the kind as well, so 53 differs from 53.0 and 1 from true.
    EXPECT_NE(integer, real);
    EXPECT_NE(PropertyValue(1), PropertyValue(true));
    ASSERT_NE(integer.integer(), nullptr);
    EXPECT_EQ(*integer.integer(), 53);
}

TEST(PropertyValue, DictLookupAndNesting) {
    // A std::uint16_t is stored as an ordinary integer, the same kind that a plain int gets.
    const PropertyValue value(PropertyValue::Dict{
        {"torUpstreams", PropertyValue::List{"a.example:53", "b.example:53"}},
        {"upstreamPort", std::uint16_t{53}},
    });
    ASSERT_NE(value.find("torUpstreams"), nullptr);
    EXPECT_EQ(value.find("torUpstreams")->list()->size(), 2u);
    EXPECT_EQ(*value.find("upstreamPort")->integer(), 53);
    EXPECT_EQ(value.find("missing"), nullptr);
    // Looking up a key in something that is not a dictionary gives null, as a missing key does.
    EXPECT_EQ(PropertyValue(5).find("x"), nullptr);
}

TEST(PropertyListSerialization, RoundTripKeepsEveryKind) {
    // The entries "int" and "real" have the same numeric value, so the text must show which one is
    // real. 0.1 has no exact binary form, so it must be written with enough digits to read back
    // equal. The text entry needs both escapes and non-ASCII bytes to survive.
    const PropertyValue value(PropertyValue::Dict{
        {"bool", true},
        {"int", 53},
        {"real", 53.0},
        {"fraction", 0.1},
        {"negative", std::numeric_limits<std::int64_t>::min()},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"text", "caf\xc3\xa9 \"quoted\"\n"},
        {"list", PropertyValue::List{1, "two", false, PropertyValue::List{}}},
        {"dict", PropertyValue::Dict{}},
    });
    const auto text = PropertyListSerialization::data(value);
    ASSERT_TRUE(text.has_value());
    const auto back = PropertyListSerialization::propertyList(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
    EXPECT_EQ(back->find("real")->kind(), Kind::real);
    EXPECT_EQ(back->find("int")->kind(), Kind::integer);
    EXPECT_EQ(back->find("bool")->kind(), Kind::boolean);
}

TEST(PropertyListSerialization, ReadsTheKindWrittenInTheText) {
    struct Case {
        const char* text;
        Kind kind;
    };
    // A decimal point or an exponent makes a number real, even when its value is whole: 5.3e1 is
    // 53 but not an integer. Quotes make it text.
    for (const auto& c : {Case{"53", Kind::integer}, Case{"53.0", Kind::real}, Case{"5.3e1", Kind::real},
                          Case{"true", Kind::boolean}, Case{"\"53\"", Kind::text}, Case{"-1", Kind::integer}}) {
        const auto value = PropertyListSerialization::propertyList(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(value->kind(), c.kind) << c.text;
    }
}

TEST(PropertyListSerialization, RefusesWhatAPropertyListCannotHold) {
    struct Case {
        std::string text;
        FoundationError::Code code;
    };
    // The brackets balance, so depth is the only thing wrong with this text.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // null is well-formed JSON but has no PropertyValue kind, hence unsupportedValue and not
    // malformed. 9223372036854775808 is one past the largest 64-bit integer and is refused, not
    // turned into a real.
    for (const auto& c :
         {Case{"null", FoundationError::Code::unsupportedValue},
          Case{"{\"a\":null}", FoundationError::Code::unsupportedValue},
          Case{"9223372036854775808", FoundationError::Code::unsupportedValue},
          Case{"{\"a\":", FoundationError::Code::malformed}, Case{"\"\xff\"", FoundationError::Code::malformed},
          Case{"", FoundationError::Code::malformed}, Case{deep, FoundationError::Code::tooDeep},
          Case{std::string(PropertyListSerialization::maximumBytes + 1, ' '), FoundationError::Code::tooLarge}}) {
        const auto value = PropertyListSerialization::propertyList(c.text);
        // Prints only the start of the text, because one case is longer than maximumBytes.
        ASSERT_FALSE(value.has_value()) << c.text.substr(0, 40);
        EXPECT_EQ(value.error().code, c.code) << c.text.substr(0, 40);
    }
}

// A malformed text says where its parser stopped, in lines and byte columns from 1,
// so that a person can find the place in the file.
TEST(PropertyListSerialization, MalformedTextNamesWhereTheParserStopped) {
    struct Case {
        std::string text;
        std::optional<TextPosition> stoppedAt;
        std::string described;
    };
    const std::vector<Case> cases = {
        {"{\"a\":", TextPosition{1, 6}, "malformed (stopped at line 1, column 6)"},
        {"", TextPosition{1, 1}, "malformed (stopped at line 1, column 1)"},
        {"\"\xff\"", TextPosition{1, 2}, "malformed (stopped at line 1, column 2)"},
        {"{\n  \"a\": tru\n}", TextPosition{2, 11}, "malformed (stopped at line 2, column 11)"},
        {"[1, 2] x", TextPosition{1, 8}, "malformed (stopped at line 1, column 8)"},
        {"{\n  \"a\": 1,\n}", TextPosition{3, 1}, "malformed (stopped at line 3, column 1)"},
        // Past a double's range the parser stops without naming a place.
        {"1e400", std::nullopt, "malformed"},
    };
    for (const auto& c : cases) {
        // Adds the text to failure messages in this round, including those of the ASSERT.
        SCOPED_TRACE(c.text);
        const auto value = PropertyListSerialization::propertyList(c.text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().code, FoundationError::Code::malformed);
        EXPECT_EQ(value.error().stoppedAt, c.stoppedAt);
        EXPECT_EQ(describe(value.error()), c.described);
    }
}

TEST(PropertyListSerialization, RefusesToWriteWhatWouldNotReadBack) {
    // JSON has no form for NaN or infinity, and the other two hold broken UTF-8, once in a text
    // and once in a dictionary key.
    for (const PropertyValue& value :
         {PropertyValue(std::nan("")), PropertyValue(INFINITY), PropertyValue(std::string("\xc3")),
          PropertyValue(PropertyValue::Dict{{std::string("\xff"), 1}})}) {
        const auto text = PropertyListSerialization::data(value);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().code, FoundationError::Code::unsupportedValue);
    }
    PropertyValue deep(1);
    // Each round wraps the value in one more list, giving 40 levels, the same depth that the
    // reader refuses above.
    for (int i = 0; i < 40; ++i) deep = PropertyValue(PropertyValue::List{deep});
    ASSERT_FALSE(PropertyListSerialization::data(deep).has_value());
    EXPECT_EQ(PropertyListSerialization::data(deep).error().code, FoundationError::Code::tooDeep);
}

}  // namespace property_list_test
