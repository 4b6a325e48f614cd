/*
 * Checks that the process-wide status service is one shared instance whose owner reports the build
 * version, and that a service given an invalid or empty build has no owner.
 */
#include "DuskwayProvider/ProcessStatusService.h"

#include <gtest/gtest.h>

namespace duskway {
namespace {

TEST(ProcessStatusService, TheProcessOwnerCarriesTheBuildVersion) {
    auto* owner = ProcessStatusService::shared().owner();
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(&ProcessStatusService::shared(), &ProcessStatusService::shared());
    ProviderStatusSnapshotPtr report;
    // The callback fills a local that is checked right after, so it has to run before readStatus
    // returns.
    owner->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->build(), ProcessStatusService::buildVersion());
    EXPECT_NE(ProcessStatusService::buildVersion(), "invalid build");
}

TEST(ProcessStatusService, AnInvalidBuildLeavesNoOwner) {
    EXPECT_EQ(ProcessStatusService("invalid build").owner(), nullptr);
    EXPECT_EQ(ProcessStatusService("").owner(), nullptr);
    EXPECT_NE(ProcessStatusService("2.0.1").owner(), nullptr);
}

}  // namespace
}  // namespace duskway
