// The bundles the build made: the host program's status query reviews the host and
// the extension inside it when the build signs them, and fails at the first stage
// (never contacting the extension) when it does not.
#include <cstdio>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Shared/ProviderStatusActivation.h"

namespace {

#ifdef DUSKWAY_HOST_APP

TEST(BuiltBundles, HostReviewsItselfExactlyWhenTheBuildSignsIt) {
    const std::string executable = std::string(DUSKWAY_HOST_APP) + "/Contents/MacOS/Duskway";
    FILE* pipe = ::popen(("'" + executable + "' --status-once 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (DUSKWAY_BUILD_SIGNS_BUNDLES) {
        EXPECT_NE(output.find("Identity review succeeded; role=host"), std::string::npos) << output;
        EXPECT_EQ(output.find("Provider status is unavailable."), std::string::npos) << output;
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_NE(output.find("Provider status is unavailable."), std::string::npos) << output;
        EXPECT_NE(output.find("Identity review failed; stage=artifact-review classification=security-validation"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(duskway::ProviderStatusActivation::host(duskway::ProviderStatusActivation::provider(DUSKWAY_HOST_APP)),
              std::filesystem::path(DUSKWAY_HOST_APP));
}

#endif

}  // namespace
