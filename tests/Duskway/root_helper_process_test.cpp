// The guard around a root helper's run: whatever the run throws ends it with
// the helper's failure status and a line, never with an abort.
#include "Duskway/RootHelperProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace root_helper_process_test {

constexpr int failed = 70;

// Three kinds of throw go through one message string: a standard exception carrying a path, one
// with no context of its own, and a plain int.
TEST(RootHelper, WhatARunThrowsBecomesItsFailureStatusAndALine) {
    std::string message;
    EXPECT_EQ(duskway::runRootHelper(
                  failed,
                  [](std::string&) -> int {
                      // The path is given to the exception alone, so finding it in the message
                      // later shows that the exception's own text is carried into the line.
                      throw std::filesystem::filesystem_error("directory iterator cannot advance",
                                                              "/var/lib/duskway/SystemExtensions",
                                                              std::make_error_code(std::errc::io_error));
                  },
                  message),
              failed);
    EXPECT_NE(message.find("stopped by an unexpected error: "), std::string::npos) << message;
    EXPECT_NE(message.find("/var/lib/duskway/SystemExtensions"), std::string::npos) << message;

    EXPECT_EQ(duskway::runRootHelper(
                  failed, [](std::string&) -> int { throw std::bad_alloc(); }, message),
              failed);
    EXPECT_NE(message.find("stopped by an unexpected error: "), std::string::npos) << message;

    // An int has no what() to quote, so the line ends without a colon or detail. Comparing the
    // whole string also shows that text from the two earlier runs was replaced, not added to.
    EXPECT_EQ(duskway::runRootHelper(
                  failed, [](std::string&) -> int { throw 7; }, message),
              failed);
    EXPECT_EQ(message, "stopped by an unexpected error");
}

// 65 differs from the failure status 70, so the result must come from the run itself. The line
// reaches the caller's message through the string reference that the run is handed.
TEST(RootHelper, ARunThatEndsGivesItsOwnStatusAndLine) {
    std::string message;
    EXPECT_EQ(duskway::runRootHelper(
                  failed,
                  [](std::string& said) {
                      said = "refused";
                      return 65;
                  },
                  message),
              65);
    EXPECT_EQ(message, "refused");
}

}  // namespace root_helper_process_test
