/*
 * Checks how Bundle finds an application bundle from the path of an executable and reads the
 * values in its Contents/Info.json. The fixture writes a small bundle into a temporary folder and
 * the tests pass Bundle::forExecutable a path under Contents/MacOS. No executable is created
 * there, so the path alone must be enough. The last test asks for the bundle of the running
 * program instead.
 */
#include "Platform/Foundation/Bundle.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Tor/TorClient.h"

namespace bundle_test {

namespace fs = std::filesystem;
using platform::Bundle;

class BundleTest : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before a test reads it. A second call overwrites the first file.
    fs::path makeBundle(const std::string& info) {
        const auto bundle = temporary->path() / "Duskway.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "Info.json") << info;
        return bundle;
    }
    // googletest builds a new fixture object for each test, so no test sees another's bundle.
    std::shared_ptr<duskway::torclient::TemporaryFolder> temporary =
        *duskway::torclient::TemporaryFolder::create("duskway-bundle");
};

TEST_F(BundleTest, ReadsIdentifierVersionAndOtherValuesWithTheirKinds) {
    const auto bundle =
        makeBundle(R"({"CFBundleIdentifier": "io.ombrix.duskway", "CFBundleVersion": "42", "SUFeedPort": 443})");
    // A path with "." and ".." in it still names the same bundle.
    const auto found = Bundle::forExecutable(bundle / "Contents" / "MacOS" / "." / ".." / "MacOS" / "Duskway");
    EXPECT_EQ(found.bundlePath(), bundle);
    EXPECT_EQ(found.bundleIdentifier(), "io.ombrix.duskway");
    EXPECT_EQ(found.version(), "42");
    ASSERT_NE(found.object("SUFeedPort"), nullptr);
    EXPECT_EQ(found.object("SUFeedPort")->kind(), platform::PropertyValue::Kind::integer);
    EXPECT_EQ(found.object("missing"), nullptr);
}

TEST_F(BundleTest, AValueOfTheWrongKindCountsAsMissing) {
    // Both keys are present, but one holds a list and the other a number. The number 42 is not
    // converted to the text "42".
    const auto bundle = makeBundle(R"({"CFBundleIdentifier": ["io.ombrix.duskway"], "CFBundleVersion": 42})");
    const auto found = Bundle::forExecutable(bundle / "Contents" / "MacOS" / "Duskway");
    EXPECT_EQ(found.bundleIdentifier(), std::nullopt);
    EXPECT_EQ(found.version(), std::nullopt);
}

TEST_F(BundleTest, AMissingOrBrokenInfoFileGivesAnEmptyDictionary) {
    // An empty file, a text cut off after the colon, and well-formed JSON whose top level is a
    // list and not a dictionary.
    for (const char* info : {"", "{\"CFBundleIdentifier\": ", "[\"io.ombrix.duskway\"]"}) {
        const auto bundle = makeBundle(info);
        const auto found = Bundle::forExecutable(bundle / "Contents" / "MacOS" / "Duskway");
        EXPECT_TRUE(found.infoDictionary().empty()) << info;
        EXPECT_EQ(found.bundleIdentifier(), std::nullopt) << info;
    }
    const auto outside = Bundle::forExecutable(temporary->path() / "nowhere" / "bin" / "Duskway");
    EXPECT_TRUE(outside.infoDictionary().empty());
}

TEST(MainBundle, IsTheBundleOfTheRunningProgram) {
    // Test programs lie outside any bundle: the path is known, the info is not.
    const auto bundle = Bundle::main();
    EXPECT_TRUE(bundle.bundlePath().is_absolute());
    EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt);
}

}  // namespace bundle_test
