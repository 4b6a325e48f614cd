/*
 * Checks the identifier type's random creation, text form and ordering, and that the uptime clock
 * runs forward. Parsing gives an optional, so bad text yields no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <unordered_set>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Foundation/Uuid.h"

namespace uuid_uptime_test {

using platform::Uuid;

TEST(Uuid, RandomCarriesVersionFourAndVariantBitsAndDiffers) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const auto uuid = Uuid::random();
        // The high half of byte 6 holds the version and the top two bits of byte 8 the variant:
        // 0x4F >> 4 is 4, and 0xBF >> 6 is 2.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
        EXPECT_FALSE(uuid.isNil());
        // insert reports false for a value already in the set, so a repeat among the 64 fails
        // here.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(Uuid, TextFormRoundTripsInUpperCase) {
    const Uuid::Bytes bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Uuid uuid(bytes);
    EXPECT_EQ(uuid.uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(Uuid::fromString("00112233-4455-6677-8899-aabbccddeeff"), uuid);
    const auto random = Uuid::random();
    EXPECT_EQ(Uuid::fromString(random.uuidString()), random);
}

TEST(Uuid, MalformedTextGivesNothing) {
    // In order: empty, a digit short, a digit long, a hyphen moved, a letter beyond F, a wrong
    // separator, and braces at the right total length.
    for (const char* text : {"", "00112233-4455-6677-8899-AABBCCDDEEF", "00112233-4455-6677-8899-AABBCCDDEEFF0",
                             "001122334-455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFG",
                             "00112233+4455-6677-8899-AABBCCDDEEFF", "{0112233-4455-6677-8899-AABBCCDDEEF}"}) {
        EXPECT_FALSE(Uuid::fromString(text).has_value()) << text;
    }
}

TEST(Uuid, OrdersAndComparesByBytes) {
    Uuid::Bytes low{};
    Uuid::Bytes high{};
    // Only the last byte differs, so the comparison has to reach the end.
    high[15] = 1;
    EXPECT_LT(Uuid(low), Uuid(high));
    EXPECT_EQ(Uuid(low), Uuid());
    EXPECT_TRUE(Uuid().isNil());
    EXPECT_NE(Uuid(high), Uuid());
}

TEST(Uptime, IsFiniteAndNeverGoesBack) {
    double last = platform::uptimeSeconds();
    ASSERT_TRUE(std::isfinite(last));
    ASSERT_GE(last, 0.0);
    for (int i = 0; i < 1000; ++i) {
        const double now = platform::uptimeSeconds();
        // Equal readings are allowed, as two calls may fall within one clock step.
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace uuid_uptime_test
