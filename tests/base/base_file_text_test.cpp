#include "base/file_text.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace base_file_text_test {

TEST(FileText, ReadsAWholeFileOfAnySize) {
    const auto path = std::filesystem::temp_directory_path() / ("duskway-file-text-" + std::to_string(::getpid()));
    std::string written(10000, 'x');
    written[0] = '\0';  // bytes, not a C string
    written.back() = 'z';
    std::ofstream(path, std::ios::binary) << written;
    EXPECT_EQ(duskway::readFileText(path), written);
    std::filesystem::remove(path);
}

TEST(FileText, AFileThatFailsOnReadOrIsMissingReadsAsEmpty) {
    // A folder opens but fails on read, as a /proc file of a process that has ended does.
    EXPECT_EQ(duskway::readFileText("/proc/self"), "");
    EXPECT_EQ(duskway::readFileText("/proc/self/no-such-file"), "");
}

}  // namespace base_file_text_test
