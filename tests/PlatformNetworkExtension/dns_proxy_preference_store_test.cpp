/*
 * Runs the preference store against a real folder on disk and checks what it saves, reads back,
 * refuses and waits for. Most tests share a fixture whose store points at a folder that does not
 * exist yet, so a test either lets a save create it or builds it by hand with chosen modes and
 * contents. The trust tests start from a good state and spoil one thing, so a refusal can have
 * only that cause. The lock tests hold flock locks through separate descriptors, or from a child
 * process, and give the store a short wait so that blocking shows up as an error. Checks that need
 * another owner or user run only as root.
 */
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace dns_proxy_preference_store_test {

namespace fs = std::filesystem;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceError;
using platform::DNSProxyPreferenceStore;
using platform::NEDNSProxyProviderProtocol;
using platform::PropertyValue;
using Kind = DNSProxyPreferenceError::Kind;

// Holds a value of each kind the round trip must keep. The integer 53 and the real 53.0 are a
// deliberate pair: written carelessly both would read back as the same number, and the kind would
// be lost.
DNSProxyPreference enabledPreference() {
    DNSProxyPreference preference;
    preference.isEnabled = true;
    preference.localizedDescription = "Duskway";
    preference.providerProtocol = NEDNSProxyProviderProtocol{
        "io.ombrix.duskway.dnsproxy",
        PropertyValue::Dict{{"routingMode", "strict"},
                            {"upstreamHost", "127.0.0.1"},
                            {"upstreamPort", 53},
                            {"weight", 53.0},
                            {"flag", true},
                            {"list", PropertyValue::List{1, "two"}}},
    };
    return preference;
}

// The stream is a temporary, so it is flushed and closed at the end of its own statement, before
// the mode changes. The explicit chmod makes the mode exact whatever the umask is. An existing
// file is truncated and keeps its inode, owner and links.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 drops the file
// type but keeps the setuid, setgid and sticky bits, so an unexpected special bit fails a
// comparison with 0755 or 0644.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Members are built in declaration order, and each needs the one before it: root is a path inside
// temporary, and store is given root. Reordering them would use a member before it is constructed.
class StoreTest : public ::testing::Test {
protected:
    fs::path lockFile() const { return root / DNSProxyPreferenceStore::lockFileName; }

    duskway::testing::TemporaryFolder temporary{"preference"};
    // Only a path at this point; nothing creates the folder until a save or the test itself does.
    fs::path root = temporary.path() / "system";
    DNSProxyPreferenceStore store{root};
};

// A load result has two layers: the outer one says whether reading worked, the inner one whether a
// preference exists. Having nothing saved is a success with an empty inner value, both when the
// folder is missing and when only the file is.
TEST_F(StoreTest, NothingSavedReadsAsNoPreference) {
    auto missingFolder = store.load();
    ASSERT_TRUE(missingFolder.has_value());
    EXPECT_FALSE(missingFolder->has_value());

    fs::create_directory(root);
    auto missingFile = store.load();
    ASSERT_TRUE(missingFile.has_value());
    EXPECT_FALSE(missingFile->has_value());
}

TEST_F(StoreTest, SavedPreferenceReadsBackWithEveryKindKept) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << describe(loaded.error());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, enabledPreference());
    // Asks for the stored kind directly, so the test does not depend on equality telling the
    // integer 53 from the real 53.0.
    const auto& configuration = *(*loaded)->providerProtocol->providerConfiguration;
    EXPECT_NE(configuration.at("upstreamPort").integer(), nullptr);
    EXPECT_NE(configuration.at("weight").real(), nullptr);

    DNSProxyPreference bare;  // disabled, no provider, no description
    ASSERT_TRUE(store.save(bare).has_value());
    auto reloaded = store.load();
    ASSERT_TRUE(reloaded.has_value() && reloaded->has_value());
    EXPECT_EQ(**reloaded, bare);
}

TEST_F(StoreTest, EverySaveIsANewRevisionEvenWithEqualValues) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    auto first = store.loadSaved();
    // A second read with no save in between must give the same revision. Without this check, a
    // revision that changed on every read would also pass the comparison after the second save.
    auto again = store.loadSaved();
    ASSERT_TRUE(first.has_value() && first->has_value() && again.has_value() && again->has_value());
    EXPECT_EQ((*first)->revision, (*again)->revision);
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    auto second = store.loadSaved();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->preference, (*first)->preference);
    EXPECT_NE((*second)->revision, (*first)->revision);
}

// Under umask 077 a plain create would cut 0755 to 0700 and 0644 to 0600, so the expected modes
// appear only if the store sets them itself. The second save covers replacing a file that already
// exists.
TEST_F(StoreTest, SaveMakesReadableFilesAndLeavesNoTemporaryBehind) {
    ::umask(077);
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    ::umask(022);
    EXPECT_EQ(modeOf(root), 0755u);  // the writer's umask does not decide who may read
    EXPECT_EQ(modeOf(store.file()), 0644u);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root)) entries.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with the exact list. Any leftover temporary file would add an entry and fail it.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"dns-proxy.json", "dns-proxy.json.lock"}));
    // The writer lock is the writer's user's alone.
    struct stat lock {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(lock.st_uid, ::geteuid());
}

TEST_F(StoreTest, RemoveForgetsThePreferenceAndRemovingNoneSucceeds) {
    // Nothing has been saved yet, so even the folder is missing here; the last removal in this
    // test covers the folder being there without the file.
    EXPECT_TRUE(store.remove().has_value());
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    ASSERT_TRUE(store.remove().has_value());
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(store.remove().has_value());
}

// One way to spoil a good store. The arrange function runs after a successful save and receives
// the folder and the preference file. The name becomes part of the test's name, so it must be
// unique and hold only characters GoogleTest accepts there.
struct UntrustedCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& file)> arrange;
};

class UntrustedStoreTest : public StoreTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedStoreTest, IsRefusedAndNothingIsWrittenThere) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    GetParam().arrange(root, store.file());
    auto loaded = store.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, Kind::untrusted) << describe(loaded.error());
}

// The modes differ from the good ones by a write bit: 0664 is 0644 plus group write, and 0646 is
// 0644 plus write for others. The sticky bit in 01777 limits who may delete or rename entries, but
// still lets anyone create them, so it does not make the folder acceptable.
const UntrustedCase kUntrustedCases[] = {
    {"FileWritableByGroup", [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0664); }},
    {"FileWritableByOthers", [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0646); }},
    {"FolderWritableByGroup", [](const fs::path& root, const fs::path&) { ::chmod(root.c_str(), 0775); }},
    {"FolderWritableByOthersEvenSticky", [](const fs::path& root, const fs::path&) { ::chmod(root.c_str(), 01777); }},
    {"FileIsALink",
     [](const fs::path& root, const fs::path& file) {
         // The link leads to the same valid file with its owner and mode unchanged, so the link
         // itself is the only thing left to refuse.
         fs::rename(file, root / "elsewhere.json");
         fs::create_symlink(root / "elsewhere.json", file);
     }},
    {"FolderIsALink",
     [](const fs::path& root, const fs::path&) {
         const auto real = root.parent_path() / "real";
         fs::rename(root, real);
         fs::create_directory_symlink(real, root);
     }},
    {"FileIsAFifo",
     [](const fs::path&, const fs::path& file) {
         // Opening a fifo for reading normally blocks until a writer appears. This case therefore
         // also shows that load returns an error instead of hanging.
         fs::remove(file);
         ::mkfifo(file.c_str(), 0644);
     }},
    {"FileIsAFolder",
     [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UntrustedStoreTest, ::testing::ValuesIn(kUntrustedCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(StoreTest, OwnersOtherThanRootAndTheOwnUserAreRefused) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    // A reader that trusts only some other user sees this process's own files as foreign.
    const uid_t stranger = ::geteuid() == 4242 ? 4243 : 4242;
    // The list of trusted owners holds only the stranger, whose id is picked to differ from this
    // process's: 4242, or 4243 if the process itself runs as 4242. That tests foreign ownership
    // without needing root.
    DNSProxyPreferenceStore strict(root, {stranger});
    auto loaded = strict.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, Kind::untrusted);
    EXPECT_FALSE(strict.save(enabledPreference()).has_value());

    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(::chown(store.file().c_str(), 65534, 65534), 0);
    auto foreignFile = store.load();
    ASSERT_FALSE(foreignFile.has_value());
    EXPECT_EQ(foreignFile.error().kind, Kind::untrusted);
    // The file goes back to root before the folder is given away, so the second refusal can come
    // only from the folder's owner.
    ASSERT_EQ(::chown(store.file().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    auto foreignFolder = store.load();
    ASSERT_FALSE(foreignFolder.has_value());
    EXPECT_EQ(foreignFolder.error().kind, Kind::untrusted);
}

TEST_F(StoreTest, SaveIntoAnUntrustedFolderFails) {
    // The folder is created first and then given its mode by chmod, because the umask would
    // otherwise strip the write bits this test depends on.
    fs::create_directory(root);
    ::chmod(root.c_str(), 0777);
    auto saved = store.save(enabledPreference());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, Kind::untrusted);
    EXPECT_FALSE(fs::exists(store.file()));
}

TEST_F(StoreTest, MalformedFilesAreRefused) {
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    // Each text breaks one rule: incomplete JSON, a top level that is no dictionary, a version
    // that is missing, 2 or the real 1.0, a number where a boolean belongs, or a wrong type or
    // null further in. The folder and file modes are acceptable, so only the content can cause the
    // refusal.
    const char* texts[] = {
        "{",
        "[]",
        R"({"enabled": true})",
        R"({"version": 2, "enabled": true})",
        R"({"version": 1.0, "enabled": true})",
        R"({"version": 1, "enabled": 1})",
        R"({"version": 1, "enabled": true, "providerProtocol": []})",
        R"({"version": 1, "enabled": true, "providerProtocol": {"providerBundleIdentifier": 7}})",
        R"({"version": 1, "enabled": true, "providerProtocol": {"providerConfiguration": "x"}})",
        R"({"version": 1, "enabled": true, "localizedDescription": false})",
        R"({"version": 1, "enabled": true, "providerProtocol": {"providerConfiguration": {"a": null}}})",
    };
    for (const char* text : texts) {
        writeText(store.file(), text);
        auto loaded = store.load();
        ASSERT_FALSE(loaded.has_value()) << text;
        EXPECT_TRUE(loaded.error().kind == Kind::malformed || loaded.error().kind == Kind::unsupportedValue) << text;
    }
    // One byte over the limit. A file of spaces is not valid JSON either, so getting tooLarge
    // rather than malformed shows that the size is judged first.
    writeText(store.file(), std::string(DNSProxyPreferenceStore::maximumBytes + 1, ' '));
    auto large = store.load();
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, Kind::tooLarge);
}

// The load error names its kind once, and for a file that does not parse the
// place where the parser stopped; a file that parses but is no preference says why.
TEST_F(StoreTest, AMalformedFileSaysWhereItStopsParsing) {
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    struct Case {
        std::string text;
        std::string described;
    };
    const std::vector<Case> cases = {
        {"{\n  \"version\": 1,\n  \"enabled\": tru\n}\n", "malformed (stopped at line 3, column 17)"},
        {R"({"version": 1, "enabled": true)", "malformed (stopped at line 1, column 31)"},
        {"[]", "malformed (not a dictionary)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(store.file(), c.text);
        const auto loaded = store.load();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(describe(loaded.error()), c.described);
    }
}

TEST_F(StoreTest, UnknownEntriesAreIgnored) {
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    writeText(store.file(), R"({"version": 1, "enabled": true, "later": [1]})");
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_TRUE((*loaded)->isEnabled);
    EXPECT_FALSE((*loaded)->providerProtocol.has_value());
}

TEST_F(StoreTest, AWriterWaitsForTheLockWithADeadline) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    // Another writer, as every writer locks.
    const int holder = ::open(lockFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A flock belongs to the open file description, not to the process, so this separate open
    // conflicts with the store's own even though both are in one process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    DNSProxyPreferenceStore impatient(root, DNSProxyPreferenceStore::defaultTrustedOwners(), 0.05);
    auto saved = impatient.save(DNSProxyPreference{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, Kind::lockTimeout);
    auto removed = impatient.remove();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, Kind::lockTimeout);
    // Readers never wait for writers.
    auto loaded = impatient.load();
    // The preference is still enabled, which also shows that the timed-out save and remove changed
    // nothing.
    EXPECT_TRUE(loaded.has_value() && loaded->has_value() && (*loaded)->isEnabled);
    ::close(holder);
    // Closing the only descriptor released the lock, so the same impatient store now succeeds.
    EXPECT_TRUE(impatient.save(DNSProxyPreference{}).has_value());
}

// Whoever can open a file can flock it; the folder and the preference are open to
// everyone, and holding them must not stop a write.
TEST_F(StoreTest, LocksOnTheFolderOrThePreferenceDelayNoWrite) {
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::open(store.file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    ASSERT_EQ(::flock(file, LOCK_EX), 0);
    DNSProxyPreferenceStore impatient(root, DNSProxyPreferenceStore::defaultTrustedOwners(), 0.05);
    EXPECT_TRUE(impatient.save(DNSProxyPreference{}).has_value());
    EXPECT_TRUE(impatient.remove().has_value());
    EXPECT_TRUE(impatient.save(enabledPreference()).has_value());
    ::close(file);
    ::close(folder);
}

// Forks a child that becomes an unprivileged user, locks all it can open and keeps holding while
// the parent writes. The temporary folder is opened to 0755 so that the child can reach the paths
// inside it.
TEST_F(StoreTest, AnotherUserCanLockNothingAWriterWaitsFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    ::chmod(temporary.path().c_str(), 0755);
    ASSERT_TRUE(store.save(enabledPreference()).has_value());
    // The child sends its verdict through report and then blocks reading release until the parent
    // closes its end. Each side closes the ends it does not use; if the child kept its own copy of
    // the write end, that read would never see end of file and the parent would wait for it
    // forever.
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string folderPath = root.string();
    const std::string filePath = store.file().string();
    const std::string lockPath = lockFile().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(release[1]);
        // The group must change first, because once the user id is no longer root the process may
        // not change its group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        // Everything it may open, held; the lock file it may not open at all.
        const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY);
        const int file = ::open(filePath.c_str(), O_RDONLY);
        const bool held = folder >= 0 && file >= 0 && ::flock(folder, LOCK_EX) == 0 && ::flock(file, LOCK_EX) == 0;
        const bool lockRefused = ::open(lockPath.c_str(), O_RDONLY) < 0 && errno == EACCES;
        const char verdict = held && lockRefused ? 'y' : 'n';
        [[maybe_unused]] auto sent = ::write(report[1], &verdict, 1);
        char done;
        [[maybe_unused]] auto waited = ::read(release[0], &done, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    // Starts at zero so that a child that exits early cannot pass. The read returns only once the
    // child has taken its locks or gone, so the writes below do not run ahead of the locking.
    char verdict = 0;
    EXPECT_EQ(::read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    DNSProxyPreferenceStore impatient(root, DNSProxyPreferenceStore::defaultTrustedOwners(), 0.05);
    EXPECT_TRUE(impatient.save(DNSProxyPreference{}).has_value());
    EXPECT_TRUE(impatient.remove().has_value());
    ::close(release[1]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A lock file that others could have opened first, or that is not a file, is
// replaced by a private one; what a link pointed at is left alone.
TEST_F(StoreTest, ALockFileOthersCouldOpenIsReplaced) {
    const bool privileged = ::geteuid() == 0;
    const fs::path outside = temporary.path() / "outside";
    const struct {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& lock)> arrange;
    } cases[] = {
        {"readable by others", false, [](const fs::path& lock) { writeText(lock, "", 0644); }},
        {"readable by group", false, [](const fs::path& lock) { writeText(lock, "", 0640); }},
        {"a link", false, [&](const fs::path& lock) { fs::create_symlink(outside, lock); }},
        {"a dangling link", false, [&](const fs::path& lock) { fs::create_symlink(outside / "none", lock); }},
        {"a second name", false, [&](const fs::path& lock) { fs::create_hard_link(outside, lock); }},
        {"a fifo", false, [](const fs::path& lock) { ::mkfifo(lock.c_str(), 0600); }},
        {"another owner", true,
         [](const fs::path& lock) {
             writeText(lock, "", 0600);
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !privileged) continue;
        fs::remove_all(root);
        fs::create_directory(root);
        ::chmod(root.c_str(), 0755);
        // Written before arrange because a hard link needs an existing target. Its mode is 0644
        // again for each case, so a chmod made through the link or the second name would show in
        // the later check.
        writeText(outside, "outside", 0644);
        c.arrange(lockFile());
        // Held as someone who opened it while it was open to them would hold it.
        const int held = ::open(lockFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (held >= 0) {
            EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }

        DNSProxyPreferenceStore impatient(root, DNSProxyPreferenceStore::defaultTrustedOwners(), 0.05);
        // Success within the short wait shows that the store did not wait on the file whose lock
        // is held here, but locked a new one in its place.
        ASSERT_TRUE(impatient.save(enabledPreference()).has_value());
        struct stat after {};
        ASSERT_EQ(::lstat(lockFile().c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, ::geteuid());
        // A link count of 1 means no other name reaches the new lock file, which matters most for
        // the hard link case.
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(modeOf(outside), 0644u);
        if (held >= 0) ::close(held);
        EXPECT_FALSE(fs::exists(outside / "none"));
        fs::remove(outside);
    }
}

TEST_F(StoreTest, AFolderInTheLockFilesPlaceRefusesWrites) {
    // Creates the root and, inside it, a folder with the lock file's name. Unlike the replaceable
    // cases above, this one is not cleared away: the save fails and no preference is written.
    fs::create_directories(lockFile());
    ::chmod(root.c_str(), 0755);
    auto saved = store.save(enabledPreference());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, Kind::untrusted);
    EXPECT_FALSE(fs::exists(store.file()));
}

// The variable is cleared first so that a value inherited from the environment cannot affect the
// default. A relative path gives the same result as no variable at all, so the root never depends
// on the working directory.
TEST(StoreSystemRootTest, ComesFromTheEnvironmentOnlyWhenAbsolute) {
    ::unsetenv("DUSKWAY_SYSTEM_ROOT");
    EXPECT_EQ(DNSProxyPreferenceStore::systemRoot(), fs::path("/var/lib/duskway"));
    ::setenv("DUSKWAY_SYSTEM_ROOT", "/tmp/duskway-root", 1);
    EXPECT_EQ(DNSProxyPreferenceStore::systemRoot(), fs::path("/tmp/duskway-root"));
    ::setenv("DUSKWAY_SYSTEM_ROOT", "relative/root", 1);
    EXPECT_EQ(DNSProxyPreferenceStore::systemRoot(), fs::path("/var/lib/duskway"));
    ::unsetenv("DUSKWAY_SYSTEM_ROOT");
}

}  // namespace dns_proxy_preference_store_test
