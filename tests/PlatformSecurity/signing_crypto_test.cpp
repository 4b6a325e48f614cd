/*
 * Checks that toHex and fromHex undo each other for 32 bytes, and that fromHex refuses text of
 * another length or with a character outside hex.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "Platform/Security/SigningCrypto.h"

namespace signing_crypto_test {

TEST(SigningCryptoHex, WritesLowerCaseAndReadsItBack) {
    std::array<std::uint8_t, 32> bytes{};
    // The step of 37 spreads the values: 5, 42, 79, 116 give 05 2a 4f 74, and at i = 7 the cast
    // wraps 264 to 8.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const auto text = platform::toHex(bytes);
    EXPECT_EQ(text.substr(0, 8), "052a4f74");
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(platform::fromHex<32>(text), bytes);
    EXPECT_EQ(platform::toHex(bytes.data(), 0), "");
}

TEST(SigningCryptoHex, ReadsOnlyWholeHexOfTheExactLength) {
    const std::string good(64, 'a');
    EXPECT_TRUE(platform::fromHex<32>(good));
    EXPECT_TRUE(platform::fromHex<32>(std::string(64, 'F'))) << "upper case is hex too";
    // The g and the colon directly follow f and 9 in ASCII, so they catch a range check that is
    // off by one.
    for (const auto& text :
         {good.substr(1), good + "a", good + "aa", "g" + good.substr(1), good.substr(0, 31) + ":" + good.substr(32),
          good.substr(0, 63) + " ", std::string(64, '\0'), std::string()}) {
        EXPECT_FALSE(platform::fromHex<32>(text)) << text;
    }
}

}  // namespace signing_crypto_test
