// The privileged preference writer: what it accepts from an unprivileged
// caller, and the whole path through the program on a temporary system root
// (run directly as root; /usr/bin/env stands in for pkexec).
#include "Duskway/PreferenceWriterHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duskway/PrivilegedPreferenceWriter.h"
#include "Platform/Tor/TorClient.h"

namespace preference_writer_helper_test {

using duskway::PreferenceWriterHelper;
using duskway::PrivilegedPreferenceWriter;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceCoding;
using platform::DNSProxyPreferenceStore;
using platform::NEDNSProxyProviderProtocol;
using platform::PropertyValue;
using Kind = platform::DNSProxyPreferenceError::Kind;

// With the defaults this is a record the writer accepts; a test passes only the part it wants to
// be different.
DNSProxyPreference record(
    bool enabled, std::optional<std::string> provider = std::string(PreferenceWriterHelper::ownProviderIdentifier),
    std::optional<PropertyValue::Dict> configuration = PropertyValue::Dict{{"upstreamHost", "192.0.2.9"},
                                                                           {"upstreamPort", 53}}) {
    DNSProxyPreference preference;
    preference.isEnabled = enabled;
    preference.localizedDescription = "Duskway";
    // The protocol is left out only when both parts are missing. With just one missing it is still
    // there, which gives the cases of a configuration without a provider name and a provider
    // without a configuration.
    if (provider || configuration) preference.providerProtocol = NEDNSProxyProviderProtocol{provider, configuration};
    return preference;
}

std::string encoded(const DNSProxyPreference& preference) { return *DNSProxyPreferenceCoding::encode(preference); }

// The text as the caller would pass it, and whether the writer may take it. It is a plain string,
// so it can also hold what the encoder never produces.
struct RecordCase {
    const char* name;
    std::string text;
    bool accepted;
};

class WriterRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(WriterRecordTest, OnlyOwnValidRecordsAreAccepted) {
    const auto& c = GetParam();
    EXPECT_EQ(PreferenceWriterHelper::validateRecord(c.text).has_value(), c.accepted);
}

// Switching off needs no provider, switching on needs the own one with a valid configuration. The
// provider's name is compared with its case. A configuration is checked in a disabled record too,
// as portAsText shows, since it would be stored all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterRecordTest,
    ::testing::Values(
        RecordCase{"ownEnabled", encoded(record(true)), true}, RecordCase{"ownDisabled", encoded(record(false)), true},
        RecordCase{"disabledWithoutProvider", encoded(record(false, std::nullopt, std::nullopt)), true},
        RecordCase{"enabledWithoutProvider", encoded(record(true, std::nullopt, std::nullopt)), false},
        RecordCase{"enabledWithoutConfiguration",
                   encoded(record(true, std::string(PreferenceWriterHelper::ownProviderIdentifier), std::nullopt)),
                   false},
        RecordCase{"otherProvider", encoded(record(true, "com.example.proxy")), false},
        RecordCase{"providerInOtherCase", encoded(record(false, "io.ombrix.Duskway.dnsproxy")), false},
        RecordCase{"configurationWithoutProviderName", encoded(record(true, std::nullopt)), false},
        RecordCase{"loopbackUpstream",
                   encoded(record(true, std::string(PreferenceWriterHelper::ownProviderIdentifier),
                                  PropertyValue::Dict{{"upstreamHost", "127.0.0.1"}, {"upstreamPort", 53}})),
                   false},
        RecordCase{"portAsText",
                   encoded(record(false, std::string(PreferenceWriterHelper::ownProviderIdentifier),
                                  PropertyValue::Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", "53"}})),
                   false},
        RecordCase{"notARecord", "{\"isEnabled\": true}", false}, RecordCase{"notJson", "save", false},
        RecordCase{"tooLarge", std::string(PreferenceWriterHelper::maximumRecordBytes + 1, ' '), false}),
    [](const auto& test) { return std::string(test.param.name); });

// The first argument is null when pkexec did not start the program, and only then does the second,
// taken from the environment, count. With a caller given, here "1000", the default root is used,
// so an unprivileged caller cannot redirect a privileged write.
TEST(WriterSystemRoot, TheEnvironmentNamesTheRootOnlyWithoutPkexec) {
    EXPECT_EQ(PreferenceWriterHelper::systemRoot(nullptr, "/tmp/test-root"), "/tmp/test-root");
    EXPECT_EQ(PreferenceWriterHelper::systemRoot("1000", "/tmp/test-root"),
              std::filesystem::path(DNSProxyPreferenceStore::defaultSystemRoot));
}

class WriterRunTest : public ::testing::Test {
protected:
    // Runs the writer's logic inside the test process, without a launcher. The message is cleared
    // first, so that text left from an earlier run cannot pass for this one's.
    int run(std::vector<std::string> arguments) {
        message.clear();
        return PreferenceWriterHelper::run(arguments, store, message);
    }
    std::shared_ptr<duskway::torclient::TemporaryFolder> temporary =
        *duskway::torclient::TemporaryFolder::create("duskway-writer");
    // Only named here, not created. The first successful save makes it, so a test can tell from
    // its absence that nothing was touched.
    std::filesystem::path root = temporary->path() / "system";
    DNSProxyPreferenceStore store{root};
    std::string message;
};

TEST_F(WriterRunTest, SavesAndRemovesTheOwnRecord) {
    ASSERT_EQ(run({"save", encoded(record(true))}), PreferenceWriterHelper::statusDone) << message;
    EXPECT_EQ(*store.load(), record(true));
    ASSERT_EQ(run({"save", encoded(record(false))}), PreferenceWriterHelper::statusDone) << message;
    EXPECT_EQ(*store.load(), record(false));
    ASSERT_EQ(run({"remove"}), PreferenceWriterHelper::statusDone) << message;
    EXPECT_EQ(*store.load(), std::nullopt);
    // Removing what is already gone counts as done, so a repeated removal does no harm.
    EXPECT_EQ(run({"remove"}), PreferenceWriterHelper::statusDone) << message;
}

TEST_F(WriterRunTest, AnythingButOneSaveOrRemoveIsAUsageError) {
    // Too few arguments, too many, and unknown words, each of which must give a message along with
    // the status.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"save"}, {"remove", "x"}, {"save", encoded(record(true)), "extra"}, {"write", "x"}, {"--help"}}) {
        EXPECT_EQ(run(arguments), PreferenceWriterHelper::statusUsage);
        EXPECT_FALSE(message.empty());
    }
    // Arguments are judged before the store is used: even its folder has not been made.
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(WriterRunTest, ARecordOfAnotherProviderIsNeitherReplacedNorRemoved) {
    const auto foreign = record(true, "com.example.proxy");
    // Saved through the store itself, which takes any provider. The rule about foreign records
    // belongs to the writer.
    ASSERT_TRUE(store.save(foreign));
    // The new record is a valid own one, so the refusal can only come from the record already
    // there.
    EXPECT_EQ(run({"save", encoded(record(false))}), PreferenceWriterHelper::statusRefused);
    EXPECT_EQ(run({"remove"}), PreferenceWriterHelper::statusRefused);
    EXPECT_EQ(*store.load(), foreign);
}

TEST_F(WriterRunTest, AStoreFailureExitsWithItsKind) {
    ASSERT_TRUE(store.save(record(true)));
    std::ofstream(store.file(), std::ios::trunc) << "{ broken";
    // The exit status is a base value plus the kind of store error, which lets the calling process
    // get the kind back from a plain number.
    EXPECT_EQ(run({"remove"}), PreferenceWriterHelper::statusStoreFailure + static_cast<int>(Kind::malformed));
    EXPECT_FALSE(message.empty());
}

class PrivilegedWriterTest : public WriterRunTest {
protected:
    void SetUp() override {
        // Files made by a test that does not run as root would belong to another user, and the
        // writer would refuse them for that reason alone.
        if (::geteuid() != 0) GTEST_SKIP() << "the writer trusts root's files only";
        // The program runs as a child and inherits this variable. As env stands in for pkexec, the
        // variable is honoured, and the program works on the same folder as the test's store.
        ASSERT_EQ(::setenv(DNSProxyPreferenceStore::systemRootVariable.data(), root.c_str(), 1), 0);
    }
    // The variable belongs to the whole test process, so it must not remain for the tests that
    // follow.
    void TearDown() override { ::unsetenv(DNSProxyPreferenceStore::systemRootVariable.data()); }
    // The launcher is given the program's path and then its arguments; env simply runs that
    // command, with no authentication in between.
    PrivilegedPreferenceWriter writer{"/usr/bin/env", DUSKWAY_PREFERENCE_WRITER_PROGRAM, 30.0};
};

TEST_F(PrivilegedWriterTest, SavesAndRemovesThroughTheProgram) {
    ASSERT_TRUE(writer.save(record(true)));
    // Read back through the test's own store, so this shows what the other process really wrote.
    EXPECT_EQ(*store.load(), record(true));
    ASSERT_TRUE(writer.remove());
    EXPECT_EQ(*store.load(), std::nullopt);
}

TEST_F(PrivilegedWriterTest, RefusalsComeBackAsStoreFailures) {
    auto refused = writer.save(record(true, "com.example.proxy"));
    ASSERT_FALSE(refused);
    // The exit status of a refusal has no store error of its own and is reported as
    // unsupportedValue, with the program's message as the detail.
    EXPECT_EQ(refused.error().kind, Kind::unsupportedValue);
    EXPECT_NE(refused.error().detail.find("another provider"), std::string::npos) << refused.error().detail;

    ASSERT_TRUE(store.save(record(true)));
    // A folder anyone can write to could have its files swapped by any user, so the writer must
    // refuse it even though root owns it.
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    auto untrusted = writer.save(record(false));
    ::chmod(root.c_str(), 0755);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, Kind::untrusted);
    // The refused save was to disable the record, so finding it still enabled shows that nothing
    // was written.
    EXPECT_EQ(*store.load(), record(true));
}

// Anyone may open the folder and the preference, and so flock them; a writer that
// locked either would fail with lock-timeout while such a lock is held.
TEST_F(PrivilegedWriterTest, LocksOnTheFolderOrThePreferenceHoldNoChangeUp) {
    ASSERT_TRUE(store.save(record(true)));
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::open(store.file().c_str(), O_RDONLY | O_CLOEXEC);
    // The locks belong to this process's open files, so they stay in the writer's way for as long
    // as the descriptors are open. LOCK_NB makes the test fail here instead of hanging if a lock
    // is already taken.
    ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::flock(file, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(writer.save(record(false)));
    EXPECT_EQ(*store.load(), record(false));
    EXPECT_TRUE(writer.remove());
    EXPECT_EQ(*store.load(), std::nullopt);
    ::close(file);
    ::close(folder);
}

// pkexec hands on the caller's limits: past a file-size limit the writer's
// write fails, the writer says so, and its temporary file goes.
TEST_F(PrivilegedWriterTest, AFileSizeLimitFailsTheWriteAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(store.save(record(true)));
    rlimit callers{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &callers), 0);
    rlimit none = callers;
    // Only the soft limit goes down. The hard limit stays, so the old value can be put back
    // afterwards without special rights.
    none.rlim_cur = 0;
    // By default this signal ends the process that goes past the limit. Ignoring it carries over
    // to the started program, where the write then fails with an error that can be reported. It is
    // set before the limit, so there is no moment with the limit alone.
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);  // the test's own process writes nothing meanwhile
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    // The result is only kept here and checked once limit and handler are back, because a failing
    // expectation may itself have to write to a file.
    auto saved = writer.save(record(false));
    ::setrlimit(RLIMIT_FSIZE, &callers);
    ::signal(SIGXFSZ, handler);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, Kind::fileAccess);
    EXPECT_NE(saved.error().detail.find("File too large"), std::string::npos) << saved.error().detail;
    // The failed write went to a temporary file, so the earlier record is still whole.
    EXPECT_EQ(*store.load(), record(true));
    // After the failure the folder may hold only the preference and its lock file; any other name
    // would be a leftover.
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == DNSProxyPreferenceStore::fileName || name == DNSProxyPreferenceStore::lockFileName) << name;
    }
}

TEST_F(PrivilegedWriterTest, AMissingLauncherOrHelperIsAnError) {
    PrivilegedPreferenceWriter noLauncher{"/nonexistent/pkexec", DUSKWAY_PREFERENCE_WRITER_PROGRAM, 30.0};
    EXPECT_FALSE(noLauncher.save(record(true)));
    // Here the launcher does start, but finds no program to run. That must come back as an error
    // too, not as a finished removal.
    PrivilegedPreferenceWriter noHelper{"/usr/bin/env", "/nonexistent/duskway-preference-writer", 30.0};
    auto missing = noHelper.remove();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::fileAccess);
    // Neither attempt may have created a preference.
    EXPECT_FALSE(std::filesystem::exists(store.file()));
}

}  // namespace preference_writer_helper_test
