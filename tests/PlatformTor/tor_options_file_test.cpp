/*
 * Checks how an options file for a private Tor network is read, on two levels. Some tests pass
 * text straight to the parser and compare its exact error messages; the others write real files
 * and pass their paths to the loader, which also looks at the path, the mode, the owner and the
 * size. The fixture gives each file test a fresh folder, so tests can change modes and leave files
 * behind without touching one another.
 */
#include "Platform/Tor/TorOptionsFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Tor/TorClient.h"

namespace duskway::torclient {
namespace tor_options_file_test {

namespace fs = std::filesystem;

// The value itself holds spaces, so a reader that splits a line anywhere but at its first space
// would lose part of it.
const std::string kAuthority =
    "auth0 orport=5001 no-v2 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:5002 "
    "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

class TorOptionsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TemporaryFolder::create("duskway-options-");
        // A fatal failure here keeps the test body from running, so the tests can use folder_
        // without checking it.
        ASSERT_TRUE(made) << made.error();
        folder_ = *made;
    }
    fs::path write(const std::string& content, mode_t mode = 0600, const std::string& name = "client-options") {
        const auto path = folder_->path() / name;
        // The stream is a temporary, so the content is flushed and the file closed before the mode
        // is set. The mode needs its own call because the umask limits the mode at creation: under
        // 022, a file meant to be 0620 would lose its group write bit. Writing again under the
        // same name replaces the content.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::shared_ptr<TemporaryFolder> folder_;
};

TEST_F(TorOptionsFileTest, TakesTheNetworkOptionsInFileOrder) {
    // The blank line must be skipped, and the repeated DirAuthority must come back twice, which a
    // map keyed by option name could not do.
    const auto path = write("TestingTorNetwork 1\nUseDefaultFallbackDirs 0\n\nPathsNeededToBuildCircuits 0.67\n"
                            "DirAuthority " +
                            kAuthority + "\nDirAuthority " + kAuthority + "\n");
    auto options = loadPrivateNetworkOptions(path);
    ASSERT_TRUE(options) << options.error();
    const TorOptions expected{{"TestingTorNetwork", "1"},
                              {"UseDefaultFallbackDirs", "0"},
                              {"PathsNeededToBuildCircuits", "0.67"},
                              {"DirAuthority", kAuthority},
                              {"DirAuthority", kAuthority}};
    EXPECT_EQ(*options, expected);
}

TEST(TorOptionsText, RefusesWhatCouldReachBeyondThePrivateNetwork) {
    struct Case {
        std::string content;
        std::string error;
    };
    // Line numbers count from 1, and names match by exact case. A name ends at the first space, so
    // a leading space gives an empty name. A carriage return or a tab stays in the value and makes
    // it not plain. The last two cases have no bad line and fail only once the whole text is read.
    const Case cases[] = {
        {"DirAuthority " + kAuthority + "\nControlPort 9051\n", "line 2: option \"ControlPort\" is not taken"},
        {"DirAuthority " + kAuthority + "\nDataDirectory /tmp/x\n", "line 2: option \"DataDirectory\" is not taken"},
        {"dirauthority " + kAuthority + "\n", "line 1: option \"dirauthority\" is not taken"},
        {" DirAuthority " + kAuthority + "\n", "line 1: option \"\" is not taken"},
        {"DirAuthority " + kAuthority + "\r\n", "line 1: DirAuthority needs a plain value"},
        {"DirAuthority\n", "line 1: DirAuthority needs a plain value"},
        {"DirAuthority \n", "line 1: DirAuthority needs a plain value"},
        {"DirAuthority a\tb\n", "line 1: DirAuthority needs a plain value"},
        {"TestingTorNetwork 1\nUseDefaultFallbackDirs 0\n", "the file names no DirAuthority"},
        {"", "the file names no DirAuthority"},
    };
    for (const auto& c : cases) {
        auto options = parsePrivateNetworkOptions(c.content);
        // Must be fatal, since error() below has a meaning only when parsing failed.
        ASSERT_FALSE(options) << c.content;
        EXPECT_EQ(options.error(), c.error) << c.content;
    }
}

TEST_F(TorOptionsFileTest, RefusesAFileOthersCouldHaveWritten) {
    const auto good = "DirAuthority " + kAuthority + "\n";
    EXPECT_EQ(loadPrivateNetworkOptions(write(good, 0620)).error(), "the file is writable by group or others");
    EXPECT_EQ(loadPrivateNetworkOptions(write(good, 0602)).error(), "the file is writable by group or others");

    // The target would load by its own path, so the refusal below comes from the link alone.
    const auto target = write(good, 0600, "real");
    const auto link = folder_->path() / "link";
    fs::create_symlink(target, link);
    EXPECT_EQ(loadPrivateNetworkOptions(link).error(), "the file is a symbolic link");

    ::chmod(folder_->path().c_str(), 0777);
    EXPECT_EQ(loadPrivateNetworkOptions(target).error(), "its folder is writable by group or others");
    ::chmod(folder_->path().c_str(), 0700);
    // The same file loads once the folder is back at 0700, which shows that the folder's mode
    // alone caused the refusal above.
    EXPECT_TRUE(loadPrivateNetworkOptions(target));

    // Giving a file to another user takes root, so other users skip this step.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        EXPECT_EQ(loadPrivateNetworkOptions(target).error(), "the file is owned by uid 65534");
    }
}

TEST_F(TorOptionsFileTest, RefusesPathsAndSizesItCannotTrust) {
    EXPECT_EQ(loadPrivateNetworkOptions("client-options").error(), "\"client-options\" is not an absolute file path");
    EXPECT_EQ(loadPrivateNetworkOptions(folder_->path() / "missing").error(), "the file: No such file or directory");
    fs::create_directory(folder_->path() / "folder");
    EXPECT_EQ(loadPrivateNetworkOptions(folder_->path() / "folder").error(), "the file is not a plain file");
    // One byte over the limit, 65,537 in all. The text is nothing but blank lines, so without the
    // size check the error would be the missing DirAuthority instead.
    const std::string large(kMaxTorOptionsFileBytes + 1, '\n');
    EXPECT_EQ(loadPrivateNetworkOptions(write(large)).error(), "the file is larger than 65536 bytes");
}

}  // namespace tor_options_file_test
}  // namespace duskway::torclient
