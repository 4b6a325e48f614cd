/*
 * Runs ProductionStorage::make against real folders and checks which layouts it creates, accepts
 * or refuses. A fixture test gets its own temporary support folder, prepares the provider root
 * below it where the case needs one, calls make, and compares the returned paths or failure code
 * with what is on disk. Two plain tests touch no folder: path joining and the numeric failure
 * codes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "DuskwayProvider/ProductionStorage.h"
#include "tests/support/TemporaryFolder.h"

using duskway::ProductionStorage;
using Code = ProductionStorage::Failure::Code;
namespace fs = std::filesystem;

namespace production_storage_test {

// A private temporary folder, removed with everything in it.
class ProductionStorageTest : public ::testing::Test {
protected:
    fs::path root() const { return support_ / "DuskwayProvider"; }

    // mkdir filters its mode through the umask, so chmod sets the exact bits: under umask 077 a
    // plain mkdir with 0755 would yield 0700 and the case would test nothing. A failed assertion
    // leaves this helper, not the calling test.
    static void makeFolder(const fs::path& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    // lstat reports a symbolic link itself rather than its target. The result keeps the file type
    // beside the permission bits, and is 0 if the call fails.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    }

    const duskway::testing::TemporaryFolder folder_{"storage"};
    // Initialised from folder_, so it has to stay declared after it. make returns resolved paths;
    // without canonical the expected strings would differ wherever the temporary folder is reached
    // through a link.
    const fs::path support_ = fs::canonical(folder_.path());
};

TEST(ProductionStoragePaths, JoinsBelowTheResolvedSupportPath) {
    EXPECT_EQ(ProductionStorage::paths("/"),
              (ProductionStorage::Paths{"/DuskwayProvider", "/DuskwayProvider/state", "/DuskwayProvider/cache"}));
    EXPECT_EQ(ProductionStorage::paths("/var/lib/duskway"),
              (ProductionStorage::Paths{"/var/lib/duskway/DuskwayProvider", "/var/lib/duskway/DuskwayProvider/state",
                                        "/var/lib/duskway/DuskwayProvider/cache"}));
}

TEST_F(ProductionStorageTest, FreshSupportFolderGetsThreePrivateFoldersAndASecondCallChangesNothing) {
    // However narrow the umask, the folders come out usable by their owner.
    const mode_t previous = ::umask(0277);
    // Umask 0277 also takes the owner's write bit: 0700 would come out as 0500, where an ordinary
    // user could create neither state nor cache.
    const auto made = ProductionStorage::make(support_.string());
    ::umask(previous);
    // The umask is process-wide, so it is back in place before an assertion that may leave the
    // test.
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->state, (root() / "state").string());
    EXPECT_EQ(made->cache, (root() / "cache").string());
    for (const auto& path : {root(), root() / "state", root() / "cache"}) {
        const mode_t mode = modeOf(path);
        EXPECT_TRUE(S_ISDIR(mode)) << path;
        EXPECT_EQ(mode & 07777, 0700u) << path;
    }

    struct stat before {};
    ASSERT_EQ(::lstat((root() / "state").c_str(), &before), 0);
    // An inode number can be reused after a delete, so this file backs up the inode check: it
    // would vanish if state were removed and made again.
    std::ofstream((root() / "state" / "kept")) << "x";
    const auto again = ProductionStorage::make(support_.string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->state, made->state);
    struct stat after {};
    ASSERT_EQ(::lstat((root() / "state").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::exists(root() / "state" / "kept"));
}

TEST_F(ProductionStorageTest, ExistingFoldersAreCheckedAndNeverRepaired) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        fs::path untouched;  // relative to root; keeps its mode
    };
    const Case cases[] = {
        {"root 0755", [](const fs::path& r) { makeFolder(r, 0755); }, "."},
        {"root 0710", [](const fs::path& r) { makeFolder(r, 0710); }, "."},
        {"root 0701", [](const fs::path& r) { makeFolder(r, 0701); }, "."},
        {"root a symbolic link to a private folder",
         [](const fs::path& r) {
             // The target is a proper 0700 folder, which leaves the link as the sole reason to
             // refuse; a check that followed links would accept it.
             makeFolder(r.parent_path() / "elsewhere", 0700);
             fs::create_directory_symlink(r.parent_path() / "elsewhere", r);
         },
         "."},
        {"state a symbolic link to a private folder",
         [](const fs::path& r) {
             makeFolder(r, 0700);
             makeFolder(r / "private", 0700);
             fs::create_directory_symlink(r / "private", r / "state");
         },
         "state"},
        {"state 0750",
         [](const fs::path& r) {
             makeFolder(r, 0700);
             makeFolder(r / "state", 0750);
         },
         "state"},
        {"cache a regular file",
         [](const fs::path& r) {
             makeFolder(r, 0700);
             std::ofstream(r / "cache") << "not a folder";
         },
         "cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(support_ / "elsewhere");
        c.prepare(root());
        // Appending "." would make lstat follow a link at root and report the target's mode
        // instead of the link's.
        const fs::path untouched = c.untouched == "." ? root() : root() / c.untouched;
        const mode_t before = modeOf(untouched);

        const auto made = ProductionStorage::make(support_.string());
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().code, Code::rejected);
        EXPECT_EQ(modeOf(untouched), before);
    }
}

TEST_F(ProductionStorageTest, StopsAtTheFirstFolderThatFails) {
    makeFolder(root(), 0700);
    std::ofstream(root() / "state") << "not a folder";
    const auto made = ProductionStorage::make(support_.string());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, Code::rejected);
    // The root is valid and state is not, so a missing cache shows that work stopped at state.
    EXPECT_FALSE(fs::exists(root() / "cache"));
}

TEST_F(ProductionStorageTest, FolderOfAnotherOwnerIsRejected) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    makeFolder(root(), 0700);
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    const auto made = ProductionStorage::make(support_.string());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, Code::rejected);
}

TEST_F(ProductionStorageTest, SupportPathIsResolvedFirst) {
    const auto missing = ProductionStorage::make((support_ / "absent").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, Code::unresolvedSupportPath);
    EXPECT_EQ(ProductionStorage::make("").error().code, Code::unresolvedSupportPath);

    makeFolder(support_ / "real", 0700);
    fs::create_directory_symlink(support_ / "real", support_ / "link");
    // Walks link to real, up to the support folder, then through link to real again; the result
    // must name real, not the path as given.
    const auto viaLink = ProductionStorage::make((support_ / "link").string() + "/../link/.");
    ASSERT_TRUE(viaLink.has_value());
    EXPECT_EQ(viaLink->state, (support_ / "real" / "DuskwayProvider" / "state").string());
    EXPECT_EQ(viaLink->cache, (support_ / "real" / "DuskwayProvider" / "cache").string());
    EXPECT_TRUE(fs::is_directory(support_ / "real" / "DuskwayProvider" / "cache"));

    std::ofstream(support_ / "file") << "not a folder";
    // A regular file resolves as a path, so the failure comes later, when a folder cannot be made
    // below it.
    const auto onFile = ProductionStorage::make((support_ / "file").string());
    ASSERT_FALSE(onFile.has_value());
    EXPECT_EQ(onFile.error().code, Code::unavailable);
}

TEST(ProductionStorageFailure, CodesAndDomainAreTheReportedOnes) {
    EXPECT_EQ(ProductionStorage::Failure::domain, "ProductionStorage");
    EXPECT_EQ(static_cast<int>(Code::unresolvedSupportPath), 1);
    EXPECT_EQ(static_cast<int>(Code::unavailable), 2);
    EXPECT_EQ(static_cast<int>(Code::rejected), 3);
}

}  // namespace production_storage_test
