/*
 * Runs the preference store and the folder helper against real files and checks what is left on
 * disk: contents, permission bits and stray files. The fixture gives each test a temporary root
 * and small helpers to read, write and inspect paths below it. Results come back as values that
 * hold either a success or an error with a code, so the tests check for success before they use a
 * value. The tests of default locations steer the code through environment variables, which have
 * to be set before the call they affect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserDefaults.h"
#include "base/file_text.h"
#include "tests/support/TemporaryFolder.h"

namespace user_defaults_test {

namespace fs = std::filesystem;
using platform::FileManager;
using platform::FoundationError;
using platform::PropertyValue;
using platform::UserDefaults;

// Each test works in a folder of its own.
class FolderTest : public ::testing::Test {
protected:
    static std::string read(const fs::path& path) { return duskway::readFileText(path); }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a read straight afterwards sees the whole text.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    // Masks off the file type and keeps the permission bits with setuid, setgid and sticky, so a
    // regular file with st_mode 0100600 compares as 0600. If stat fails, the zeroed struct makes
    // the result 0.
    static unsigned mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    // Must stay above root_: members are initialised in declaration order, and root_ takes its
    // value from this one.
    const duskway::testing::TemporaryFolder folder_{"foundation"};
    const fs::path root_ = folder_.path();
};

using UserDefaultsTest = FolderTest;

TEST_F(UserDefaultsTest, ValuesSurviveANewInstanceWithTheirKinds) {
    // Nothing creates "prefs" beforehand, so the first set has to make the folder as well as the
    // file.
    const auto file = root_ / "prefs" / "io.ombrix.duskway.json";
    {
        // The inner scope ends this instance before the next one opens, so the values have to
        // outlive the object that set them.
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.object("DuskwayApprovedExtensionBuild").has_value());
        ASSERT_TRUE(defaults.set("DuskwayApprovedExtensionBuild", "1.2.3").has_value());
        ASSERT_TRUE(defaults.set("port", 53).has_value());
        ASSERT_TRUE(defaults.set("flag", true).has_value());
    }
    UserDefaults again(file);
    EXPECT_EQ(again.string("DuskwayApprovedExtensionBuild"), "1.2.3");
    EXPECT_EQ(again.object("port"), PropertyValue(53));
    EXPECT_EQ(again.object("flag"), PropertyValue(true));
    // A number is not converted on request: asking for 53 as a string gives nothing, not "53".
    EXPECT_FALSE(again.string("port").has_value());
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);
}

TEST_F(UserDefaultsTest, RemoveDropsOnlyThatKeyAndLeavesNoTemporaryFiles) {
    const auto file = root_ / "d.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("a", 1).has_value());
    ASSERT_TRUE(defaults.set("b", 2).has_value());
    ASSERT_TRUE(defaults.removeObject("a").has_value());
    // Removing a key that was never set counts as success.
    ASSERT_TRUE(defaults.removeObject("never-there").has_value());
    EXPECT_FALSE(defaults.object("a").has_value());
    EXPECT_EQ(defaults.object("b"), PropertyValue(2));
    // The count is needed beside the name check, because an empty folder would pass the loop
    // without a single comparison.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_EQ(entry.path().filename(), "d.json");
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsNeitherReadNorOverwritten) {
    const auto file = root_ / "d.json";
    // The first text is not JSON at all; the second is valid JSON but an array, which cannot hold
    // keys. Both count as malformed.
    for (const std::string text : {"{not json", "[1, 2]"}) {
        write(file, text);
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.dictionaryRepresentation().has_value());
        EXPECT_FALSE(defaults.object("a").has_value());
        // The change must fail instead of starting from an empty dictionary, which would replace
        // contents the user might still repair.
        const auto changed = defaults.set("a", 1);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error().code, FoundationError::Code::malformed);
        EXPECT_EQ(read(file), text);
    }
}

TEST_F(UserDefaultsTest, DomainNamesThatWouldLeaveTheFolderAreRefused) {
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // "a/b" would stay below the folder and ".hidden" inside it, yet both are refused along with
    // the names that climb out.
    for (const char* domain : {"", ".hidden", "..", "a/b", "../x"}) {
        const auto defaults = UserDefaults::forDomain(domain);
        ASSERT_FALSE(defaults.has_value()) << domain;
        EXPECT_EQ(defaults.error().code, FoundationError::Code::invalidName);
    }
    // Dots inside a name are fine; only the suffix ".json" is added to it.
    const auto defaults = UserDefaults::forDomain("io.ombrix.duskway");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->file(), root_ / "io.ombrix.duskway.json");
}

using FileManagerTest = FolderTest;

TEST_F(FileManagerTest, ApplicationSupportFollowsStateThenXdgThenHome) {
    struct Case {
        const char* state;
        const char* data;
        fs::path expected;
    };
    // The cases keep bare pointers into these strings, so the strings have to live until the loop
    // ends.
    const std::string state = (root_ / "state").string();
    const std::string stateList = state + ":" + (root_ / "other").string();
    const std::string data = (root_ / "data").string();
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The rows go down in precedence. An absolute state folder wins, and of a colon-separated list
    // the first entry is used. A relative path is passed over: "relative/state" with an absolute
    // data folder gives root_/data, and a relative data folder alone falls through to the home
    // folder.
    for (const auto& c :
         {Case{state.c_str(), data.c_str(), root_ / "state"}, Case{stateList.c_str(), nullptr, root_ / "state"},
          Case{"relative/state", data.c_str(), root_ / "data"}, Case{nullptr, data.c_str(), root_ / "data"},
          Case{nullptr, "relative", root_ / "home/.local/share"},
          Case{nullptr, nullptr, root_ / "home/.local/share"}}) {
        c.state ? ::setenv("STATE_DIRECTORY", c.state, 1) : ::unsetenv("STATE_DIRECTORY");
        c.data ? ::setenv("XDG_DATA_HOME", c.data, 1) : ::unsetenv("XDG_DATA_HOME");
        // With false only the path is worked out; the check below confirms that nothing was
        // created.
        const auto folder = FileManager::applicationSupportDirectory(false);
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(*folder, c.expected);
        EXPECT_FALSE(fs::exists(c.expected));
    }
    // The environment is still that of the last case, so this creates home/.local/share, and the
    // missing parents must be as private as the folder itself.
    const auto made = FileManager::applicationSupportDirectory(true);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(mode(*made), 0700u);
    EXPECT_EQ(mode(root_ / "home/.local"), 0700u);
}

TEST_F(FileManagerTest, CreateDirectoryKeepsAFolderAndRefusesAFile) {
    const auto folder = root_ / "kept";
    // 0755 differs from the 0700 expected of new folders, so a mode changed by the call would
    // show. mkdir applies the umask, so this relies on one such as 022 that leaves 0755 whole.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(FileManager::createDirectory(folder).has_value());
    EXPECT_EQ(mode(folder), 0755u);
    write(root_ / "file", "x");
    const auto made = FileManager::createDirectory(root_ / "file" / "below");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, FoundationError::Code::fileAccess);
}

}  // namespace user_defaults_test
