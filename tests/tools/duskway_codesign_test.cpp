/*
 * Drives the signing tool as a separate process through the shell and judges it by exit status and
 * combined output. One test carries a scratch bundle through the whole cycle: authority, signing,
 * verification, display, then a change after sealing that must be noticed. The steps build on each
 * other, so those that later ones need are asserted. The other test holds the tool to its split
 * between status 1 for refused work and 2 for a wrong call.
 */
#include <cstdio>
#include <fstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status;
    std::string output;
};

// The tool with arguments that the test made itself (scratch paths, fixed words).
ToolRun tool(const std::string& arguments) {
    const std::string command = std::string("'") + DUSKWAY_CODESIGN_TOOL + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A status of -1 means the tool did not run to a normal exit; it matches none of the expected
    // statuses 0, 1 and 2.
    if (!pipe) return {-1, {}};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Single quotes keep spaces and shell characters in a path literal; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) {
    std::string out(1, '\'');
    out += path.string();
    out += '\'';
    return out;
}

TEST(DuskwayCodesign, SignsWithATestAuthorityAndVerifiesAgainstItsAnchor) {
    duskway::testing::TemporaryFolder scratch("codesign-tool");
    const fs::path ca = scratch.path() / "ca";
    ASSERT_EQ(tool("gen-test-ca --team AB12CD34EF --out " + quoted(ca)).status, 0);
    const fs::path bundle = scratch.path() / "Tool.app";
    duskway::testing::writeTestBundle(bundle, {"io.example.tool", "Tool", {}, {}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool reads it.
    std::ofstream(scratch.path() / "entitlements.json") << R"({"com.example.flag": true, "com.example.groups": ["a"]})";

    const std::string identity = "--key " + quoted(ca / "signing.key") + " --chain " + quoted(ca / "signing.chain");
    const ToolRun signing = tool("sign " + identity + " --entitlements " +
                                 quoted(scratch.path() / "entitlements.json") + " " + quoted(bundle));
    ASSERT_EQ(signing.status, 0) << signing.output;

    const std::string anchor = "--anchor " + quoted(ca / "anchor.pub");
    EXPECT_EQ(tool("verify " + anchor + " " + quoted(bundle)).status, 0);
    EXPECT_EQ(tool("verify " + anchor +
                   " --requirement 'identifier \"io.example.tool\" and certificate "
                   "leaf[subject.OU] = \"AB12CD34EF\"' " +
                   quoted(bundle))
                  .status,
              0);
    EXPECT_EQ(tool("verify " + anchor + " --requirement 'identifier \"io.example.other\"' " + quoted(bundle)).status,
              1);
    // Whether this text fails to compile or merely does not match, verify ends with 1, not with
    // the usage status.
    EXPECT_EQ(tool("verify " + anchor + " --requirement 'identifier anything' " + quoted(bundle)).status, 1);

    const ToolRun shown = tool("display " + anchor + " " + quoted(bundle));
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("identifier: \"io.example.tool\""), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("teamid: \"AB12CD34EF\""), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("com.example.groups"), std::string::npos) << shown.output;

    // The seal was made before this file existed, so the same verify call that passed above must
    // now fail.
    std::ofstream(bundle / "Contents/Resources/added.txt") << "x";
    const ToolRun changed = tool("verify " + anchor + " " + quoted(bundle));
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.output.find("resource not sealed"), std::string::npos) << changed.output;
}

TEST(DuskwayCodesign, RefusesBadTeamsMissingOptionsAndUnknownCommands) {
    duskway::testing::TemporaryFolder scratch("codesign-usage");
    EXPECT_EQ(tool("gen-test-ca --team short --out " + quoted(scratch.path())).status, 1);
    // Ten characters, but in lower case: the length alone is not enough.
    EXPECT_EQ(tool("gen-test-ca --team ab12cd34ef --out " + quoted(scratch.path())).status, 1);
    EXPECT_EQ(tool("sign " + quoted(scratch.path())).status, 2);
    // An option that verify does not know is a wrong call, never ignored.
    EXPECT_EQ(tool("verify --skip-review " + quoted(scratch.path())).status, 2);
    EXPECT_EQ(tool("forge").status, 2);
}

}  // namespace
