/*
 * Checks the text handling of the tor control protocol without a daemon. parseBootstrapReading
 * turns a status line into a reading or nothing, and blockageText turns a reading into a message
 * only if it counts as a blockage. quotedForTor is checked on its own and by reading its output
 * back through parseKeywordArguments.
 */
#include "Platform/Tor/ControlProtocol.h"

#include <gtest/gtest.h>

#include "Platform/Tor/TorClient.h"

namespace duskway::torclient {
namespace control_protocol_test {

TEST(BootstrapReading, ParsesNoticesAndWarnings) {
    // In a raw string the backslashes belong to the input, so this also covers unescaping inside a
    // quoted SUMMARY.
    auto notice = parseBootstrapReading(
        R"(NOTICE BOOTSTRAP PROGRESS=57 TAG=loading_descriptors SUMMARY="Loading relay \"descriptors\"")");
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->warning);
    EXPECT_EQ(notice->progress, 57u);
    EXPECT_EQ(notice->tag, "loading_descriptors");
    EXPECT_EQ(notice->summary, "Loading relay \"descriptors\"");

    auto warn = parseBootstrapReading(
        R"(WARN BOOTSTRAP PROGRESS=5 TAG=conn SUMMARY="Connecting to a relay" WARNING="Connection refused" REASON=CONNECTREFUSED COUNT=10 RECOMMENDATION=warn HOSTID="AB" HOSTADDR="127.0.0.1:1")");
    ASSERT_TRUE(warn);
    EXPECT_TRUE(warn->warning);
    EXPECT_EQ(warn->warningText, "Connection refused");
    EXPECT_EQ(warn->recommendation, "warn");
}

TEST(BootstrapReading, RefusesWhatIsNotABootstrapReading) {
    // Each text lacks something: the BOOTSTRAP word, PROGRESS, a value of at most 100, a clean
    // number, any digits, a NOTICE or WARN severity, or everything.
    for (const char* text :
         {"NOTICE CIRCUIT_ESTABLISHED", "NOTICE BOOTSTRAP TAG=done", "NOTICE BOOTSTRAP PROGRESS=101",
          "NOTICE BOOTSTRAP PROGRESS=5x", "NOTICE BOOTSTRAP PROGRESS=", "ERR BOOTSTRAP PROGRESS=5", ""}) {
        EXPECT_FALSE(parseBootstrapReading(text)) << text;
    }
}

TEST(BootstrapReading, OnlyARecommendedWarningIsABlockage) {
    // Dereferences the result unchecked, so it is only for text that parses. The ignored warning
    // below has neither TAG nor SUMMARY and must parse all the same.
    auto reading = [](const char* text) { return *parseBootstrapReading(text); };
    EXPECT_FALSE(blockageText(reading("NOTICE BOOTSTRAP PROGRESS=10 TAG=x SUMMARY=\"s\"")));
    EXPECT_FALSE(blockageText(reading("WARN BOOTSTRAP PROGRESS=5 WARNING=\"refused\" COUNT=1 RECOMMENDATION=ignore")));
    auto blocked = blockageText(
        reading("WARN BOOTSTRAP PROGRESS=5 TAG=conn SUMMARY=\"Connecting to a relay\" WARNING=\"Connection refused\" "
                "REASON=CONNECTREFUSED COUNT=10 RECOMMENDATION=warn"));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, "tor bootstrap is stuck at 5% (Connecting to a relay): Connection refused [CONNECTREFUSED]");
}

TEST(ControlText, QuotesForTor) {
    EXPECT_EQ(quotedForTor("/tmp/a b/c.sock"), "\"/tmp/a b/c.sock\"");
    // The quote and the backslash each gain a backslash in front, and the whole is put in quotes.
    EXPECT_EQ(quotedForTor(R"(/tmp/x"y\z)"), R"("/tmp/x\"y\\z")");
    // A quoted value reads back as it was written.
    auto arguments = parseKeywordArguments("K=" + quotedForTor(R"(a "b" \c)"));
    EXPECT_EQ(arguments["K"], R"(a "b" \c)");
}

TEST(BootstrapStatus, KeepsTheWholePercent) {
    // 57 / 100.0 * 100 truncates to 56 in double precision; the reading carries 57.
    for (unsigned percent : {0u, 29u, 57u, 58u, 100u}) {
        auto status = BootstrapStatus::fromPercent(percent);
        EXPECT_EQ(status.percent, percent);
        EXPECT_DOUBLE_EQ(status.fraction, percent / 100.0);
    }
    // Values above 100 are cut to 100 rather than refused.
    EXPECT_EQ(BootstrapStatus::fromPercent(250).percent, 100);
}

}  // namespace control_protocol_test
}  // namespace duskway::torclient
