// The host program as a script runs it: the bundle's executable over a table of
// argument lists and seeded preference records in a private system root, each
// checked for its exact line, the stream it went to, its exit status and what
// the saved record is afterwards.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/Tor/TorClient.h"
#include "tests/Duskway/HostProgramRun.h"

namespace host_program_test {

namespace fs = std::filesystem;
using duskway::testing::HostProgramOptions;
using duskway::testing::runHostProgram;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceStore;

#ifdef DUSKWAY_HOST_APP

// Record the stop command may disable; it is also the identifier printed after "expected=" in the
// summary lines. A record naming `kOther` must be refused and left as it was.
constexpr std::string_view kOwn = "io.ombrix.duskway.dnsproxy";
constexpr std::string_view kOther = "com.example.otherproxy";

// Builds records that differ only in the two arguments, so comparing a whole record after a run
// reveals a change to any other compared field. Without a provider, `providerProtocol` stays
// unset.
DNSProxyPreference preference(bool enabled, std::optional<std::string_view> provider) {
    DNSProxyPreference saved;
    saved.isEnabled = enabled;
    if (provider) {
        // The dictionary is filled so that a stop which rewrote the record but lost its settings
        // would not equal the expected record.
        saved.providerProtocol = platform::NEDNSProxyProviderProtocol{
            std::string(*provider),
            platform::PropertyValue::Dict{
                {"routingMode", "enabled"}, {"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}}};
    }
    saved.localizedDescription = "Duskway";
    return saved;
}

// A test seeds a record through `store()`, starts the executable with `run()`, then reads the
// record back with `saved()`. All three meet only in `root_`, which is new for each test.
class HostProgramTest : public ::testing::Test {
protected:
    // The skip returns from here, before `folder_` and `root_` are set; the test body then does
    // not run, so nothing uses them empty.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the preference store trusts only root-owned files";
        folder_ = *duskway::torclient::TemporaryFolder::create("duskway-host-program");
        root_ = folder_->path() / "system";
        fs::create_directory(root_);
        // Sets mode 0755 outright, whatever the umask gave the new folder: others may enter and
        // read, but only the owner may write.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }

    // Returns a value, so a failed launch can't use ASSERT here. It is recorded as a failure and
    // an empty result goes back, on which the caller's own checks continue.
    duskway::testing::HostProgramRun run(const std::vector<std::string>& arguments,
                                         fs::path program = fs::path(DUSKWAY_HOST_APP) / "Contents/MacOS/Duskway") {
        HostProgramOptions options;
        // The same root that `store()` opens; without it the program would not be pointed at the
        // seeded record.
        options.environment = {"DUSKWAY_SYSTEM_ROOT=" + root_.string(), "PATH=/usr/bin:/bin"};
        options.emptyRun = true;
        auto ran = runHostProgram(program, arguments, options);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : duskway::testing::HostProgramRun{};
    }

    DNSProxyPreferenceStore store() const { return DNSProxyPreferenceStore(root_); }

    // A failed load and an absent record both come back as nullopt. The EXPECT tells them apart: a
    // case that expects no record still fails if the load itself failed.
    std::optional<DNSProxyPreference> saved() const {
        const auto loaded = store().load();
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }

    // A copy of the bundle whose Info.json leaves out `key`.
    fs::path bundleWithout(const std::string& key) {
        // The folder is named after the key, so one test can make several copies without a clash
        // while the bundle keeps its own name.
        const fs::path copy = folder_->path() / ("without-" + key) / "Duskway.app";
        fs::create_directories(copy.parent_path());
        fs::copy(DUSKWAY_HOST_APP, copy, fs::copy_options::recursive);
        const fs::path info = copy / "Contents/Info.json";
        std::ifstream in(info);
        std::string kept, line;
        while (std::getline(in, line)) {
            // Works by lines, so it relies on the key and its value sharing one. The quotes in the
            // search keep a longer key that merely contains this one.
            if (line.find("\"" + key + "\"") == std::string::npos) kept += line + "\n";
        }
        in.close();
        // The entry before a removed last one may keep its comma: drop it.
        const auto close = kept.rfind('}');
        // Steps back from the closing brace over blanks and line breaks: in `"a": 1,` followed by
        // `}` it stops at the comma, which goes. If the removed entry was not the last, it stops
        // at the end of a value and nothing is erased.
        const auto last = kept.find_last_not_of(" \n", close - 1);
        if (kept[last] == ',') kept.erase(last, 1);
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the program starts.
        std::ofstream(info, std::ios::trunc) << kept;
        return copy / "Contents/MacOS/Duskway";
    }

    std::shared_ptr<duskway::torclient::TemporaryFolder> folder_;
    fs::path root_;
};

// The table also fixes which command wins: inspection beats stopping, an unknown word before a
// command is ignored, and `--status-once` with company is refused before anything is written.
TEST_F(HostProgramTest, EachCommandPrintsOneLineOnStandardOutputAndExitsWithItsStatus) {
    const std::string expected = ", expected=io.ombrix.duskway.dnsproxy";
    // Serves as seed and as expected result: stopping an enabled owned record must give exactly
    // this one, and stopping it again must leave it alone.
    auto ownedDisabled = preference(false, kOwn);
    struct Case {
        std::vector<std::string> arguments;
        // nullopt means the case starts with no record at all; in `after` it means none may have
        // been created.
        std::optional<DNSProxyPreference> seeded;
        std::string line;  // the whole of standard output, without its line break
        int status;
        std::optional<DNSProxyPreference> after;
        bool logged;  // the result line is also in the log on standard error
    };
    const std::vector<Case> cases = {
        {{"--status-once", "x"},
         std::nullopt,
         "Use --status-once alone; no other operation was performed.",
         2,
         std::nullopt,
         false},
        {{"--stop-proxy", "--status-once"},
         preference(true, kOwn),
         "Use --status-once alone; no other operation was performed.",
         2,
         preference(true, kOwn),
         false},
        {{"--inspect-proxy"}, std::nullopt, "enabled=false, provider=<nil>" + expected, 0, std::nullopt, true},
        {{"--inspect-proxy", "--stop-proxy"},
         preference(true, kOwn),
         "enabled=true, provider=io.ombrix.duskway.dnsproxy" + expected,
         0,
         preference(true, kOwn),
         true},
        {{"--stop-proxy"},
         std::nullopt,
         "Configuration absent; no write performed or owned disable acknowledged. Runtime recovery not verified.",
         0,
         std::nullopt,
         true},
        {{"--stop-proxy"},
         preference(true, kOther),
         "Refusing to modify configuration: enabled=true, provider=com.example.otherproxy" + expected,
         1,
         preference(true, kOther),
         true},
        {{"--stop-proxy"},
         preference(false, kOther),
         "Refusing to modify configuration: enabled=false, provider=com.example.otherproxy" + expected,
         1,
         preference(false, kOther),
         true},
        {{"--stop-proxy"},
         ownedDisabled,
         "Owned proxy preference already disabled. Runtime recovery not verified.",
         0,
         ownedDisabled,
         true},
        {{"unknown", "--stop-proxy"},
         preference(true, kOwn),
         "Owned disabled preference verified. Runtime recovery not verified.",
         0,
         ownedDisabled,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        if (c.seeded) {
            ASSERT_TRUE(store().save(*c.seeded));
        } else {
            // The cases share one root, so an earlier record must go. The first case gets here
            // with nothing saved, so removing an absent record has to succeed too.
            ASSERT_TRUE(store().remove());
        }
        const auto result = run(c.arguments);
        EXPECT_EQ(result.standardOutput, c.line + "\n") << result.standardError;
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        EXPECT_EQ(saved(), c.after);
        // Compares two truth values, so it fails both when a logged result is missing and when a
        // usage refusal is logged.
        EXPECT_EQ(result.standardError.find("CLI result status=") != std::string::npos, c.logged)
            << result.standardError;
        if (c.logged) {
            EXPECT_NE(result.standardError.find("CLI result status=" + std::to_string(c.status) + ": " + c.line),
                      std::string::npos)
                << result.standardError;
        }
    }
}

TEST_F(HostProgramTest, AnIdentifierFromTheFileNeverSplitsTheResultLine) {
    struct Case {
        std::string provider;
        std::string shown;
    };
    // The first identifier would otherwise add a second line that reads like a disabled, empty
    // preference. The second holds terminal sequences that clear the screen and set the title; the
    // third has a carriage return and the Unicode line separator.
    const Case cases[] = {
        {"x\nenabled=false, provider=<nil>", "x\\nenabled=false, provider=<nil>"},
        {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"a\r\u2028b", "a\\r\\u2028b"},
    };
    for (const auto& c : cases) {
        // Both commands print the identifier. None of these is the expected one, so stopping ends
        // in the refusal line, which carries the same summary.
        for (const char* command : {"--inspect-proxy", "--stop-proxy"}) {
            SCOPED_TRACE(std::string(command) + " " + c.shown);
            ASSERT_TRUE(store().save(preference(true, c.provider)));
            const auto result = run({command});
            const std::string summary = "enabled=true, provider=" + c.shown + ", expected=io.ombrix.duskway.dnsproxy";
            EXPECT_EQ(result.standardOutput, (std::string_view(command) == "--inspect-proxy"
                                                  ? summary
                                                  : "Refusing to modify configuration: " + summary) +
                                                 "\n");
            // The result line is logged as well, so a raw escape character could still reach a
            // terminal through standard error.
            EXPECT_EQ(result.standardError.find('\x1b'), std::string::npos) << result.standardError;
        }
    }
}

// `--status-once` with another argument normally exits with 2 and a line on standard output.
// Status 64 and an empty output show that the extension flags were examined before that rule.
TEST_F(HostProgramTest, TheExtensionFlagsComeFirst) {
    const auto result = run({"--status-once", "--activate-extension-once"});
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_NE(result.standardError.find("STOP: use exactly one of --activate-extension-once"), std::string::npos)
        << result.standardError;
}

TEST_F(HostProgramTest, StatusOnceWithoutARunningExtensionFails) {
    const auto result = run({"--status-once"});
    EXPECT_EQ(result.exitStatus, 1) << result.standardError;
    // Exit status 1 holds for both kinds of build; only the line differs, since an unsigned build
    // reports the status as unavailable.
    if (DUSKWAY_BUILD_SIGNS_BUNDLES) {
        // The review passes and no socket is there; the review counts against the
        // query's three seconds, which a loaded machine may use up first.
        EXPECT_TRUE(result.standardOutput == "Provider status connection failed.\n" ||
                    result.standardOutput == "Provider status request timed out.\n")
            << result.standardOutput << result.standardError;
        EXPECT_NE(result.standardError.find("Identity review succeeded; role=host"), std::string::npos);
    } else {
        EXPECT_EQ(result.standardOutput, "Provider status is unavailable.\n") << result.standardError;
    }
    EXPECT_EQ(result.standardError.find("CLI result"), std::string::npos) << "the status printer writes no log line";
}

TEST_F(HostProgramTest, ABundleWithoutBuildOrIdentifierFailsClosed) {
    const auto noBuild = run({"--status-once"}, bundleWithout("CFBundleVersion"));
    EXPECT_EQ(noBuild.standardOutput, "Invalid expected provider build.\n") << noBuild.standardError;
    EXPECT_EQ(noBuild.exitStatus, 1);

    // An enabled, owned record is the one a stop would change, so finding it intact shows that the
    // missing identifier ended the run first.
    ASSERT_TRUE(store().save(preference(true, kOwn)));
    const auto noIdentifier = run({"--stop-proxy"}, bundleWithout("CFBundleIdentifier"));
    EXPECT_EQ(noIdentifier.standardOutput,
              "Bundle identifier missing; the expected provider is unknown. No preference was read or written.\n")
        << noIdentifier.standardError;
    EXPECT_EQ(noIdentifier.exitStatus, 1);
    EXPECT_EQ(saved(), preference(true, kOwn));
    // The unchanged record rules out a write; the absence of this log line is the check on
    // reading.
    EXPECT_EQ(noIdentifier.standardError.find("CLI preferences loaded"), std::string::npos);
}

// Adds write permission for others to an otherwise good record, so the file's mode alone makes the
// load fail.
TEST_F(HostProgramTest, AnUntrustedStoreFailsToLoadAndIsNotWritten) {
    ASSERT_TRUE(store().save(preference(true, kOwn)));
    fs::permissions(root_ / DNSProxyPreferenceStore::fileName, fs::perms::others_write, fs::perm_options::add);
    for (const auto& flag : {"--inspect-proxy", "--stop-proxy"}) {
        SCOPED_TRACE(flag);
        const auto result = run({flag});
        // `rfind` from position 0 can match only at the start, so this tests the prefix and leaves
        // the reason after it open.
        EXPECT_EQ(result.standardOutput.rfind("Load failed: ", 0), 0u) << result.standardOutput;
        EXPECT_EQ(result.exitStatus, 1);
    }
    // Has to come before `saved()`, which loads through the same kind of store and would be
    // refused as well.
    fs::permissions(root_ / DNSProxyPreferenceStore::fileName, fs::perms::others_write, fs::perm_options::remove);
    EXPECT_EQ(saved(), preference(true, kOwn));
}

// The menu-bar application needs a desktop session; this run has none.
TEST_F(HostProgramTest, WithoutACommandTheApplicationStartsOnlyOnADesktop) {
    // The misspelt flag must count as no command: it is not taken as short for `--status-once`,
    // and the run ends just as it does without arguments.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--status-onc"}}) {
        const auto result = run(arguments);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("no D-Bus session bus"), std::string::npos) << result.standardError;
    }
}

#endif

}  // namespace host_program_test
