#include "base/file_text.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace base_file_text_test {

TEST(FileText, ReadsAWholeFileOfAnySize) {
    const duskway::testing::TemporaryFolder folder("file-text");
    const auto path = folder.path() / "text";
    std::string written(10000, 'x');
    written[0] = '\0';  // bytes, not a C string
    written.back() = 'z';
    std::ofstream(path, std::ios::binary) << written;
    EXPECT_EQ(duskway::readFileText(path), written);
}

TEST(FileText, AFileThatFailsOnReadOrIsMissingReadsAsEmpty) {
    // A folder opens but fails on read, as a /proc file of a process that has ended does.
    EXPECT_EQ(duskway::readFileText("/proc/self"), "");
    EXPECT_EQ(duskway::readFileText("/proc/self/no-such-file"), "");
}

}  // namespace base_file_text_test
