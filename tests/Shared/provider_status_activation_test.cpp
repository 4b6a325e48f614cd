/*
 * Checks the mapping between an application bundle and the provider extension embedded in it, in
 * both directions, and a wrapper that runs a builder. provider leads from the application to the
 * extension; host leads back, and answers with the installed location when the path does not have
 * the expected layout. The path tests compare values only, so the bundles named need not exist.
 * construct stands apart from them and hands on the builder's value or error.
 */
#include <gtest/gtest.h>

#include "Shared/ProviderStatusActivation.h"

namespace provider_status_activation_test {

namespace fs = std::filesystem;
using duskway::ProviderStatusActivation;

TEST(ProviderStatusActivation, ProviderIsTheEmbeddedExtensionBundle) {
    EXPECT_EQ(
        ProviderStatusActivation::provider("/opt/duskway/Duskway.app"),
        fs::path(
            "/opt/duskway/Duskway.app/Contents/Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension"));
    // A trailing slash on the application path must not change the result.
    EXPECT_EQ(ProviderStatusActivation::provider("/opt/Duskway.app/"),
              ProviderStatusActivation::provider("/opt/Duskway.app"));
}

TEST(ProviderStatusActivation, HostIsTheEnclosingApplicationOrTheInstalledLocation) {
    const fs::path installed = ProviderStatusActivation::installedHostLocation();
    const std::string inside = "/Contents/Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension";
    // The first rows lead back to their application. Trailing slashes are ignored, but "/./" stays
    // in the result, so the path is not normalised. The other rows lack the .app suffix, the
    // extension's name, the right directory or the whole layout, and get the installed location.
    const struct {
        fs::path given;
        fs::path expected;
    } rows[] = {
        {ProviderStatusActivation::provider("/opt/duskway/Duskway.app"), "/opt/duskway/Duskway.app"},
        {ProviderStatusActivation::provider("/home/u/build/Duskway.app"), "/home/u/build/Duskway.app"},
        {"/home/u/build/Duskway.app" + inside + "/", "/home/u/build/Duskway.app"},
        {"/home/u/build/Duskway.app" + inside + "//", "/home/u/build/Duskway.app"},
        {"/home/u/./build/Duskway.app" + inside, "/home/u/./build/Duskway.app"},
        {"/home/u/build/Duskway.bundle" + inside, installed},
        {"/home/u/build/Duskway.app/Contents/Library/SystemExtensions/other.systemextension", installed},
        {"/home/u/build/Duskway.app/Contents/Library/Extensions/io.ombrix.duskway.dnsproxy.systemextension", installed},
        {"/store/io.ombrix.duskway.dnsproxy.systemextension", installed},
        {"/a/b/c", installed},
        {"/", installed},
        {"", installed},
    };
    for (const auto& row : rows) EXPECT_EQ(ProviderStatusActivation::host(row.given), row.expected) << row.given;
    // Pinned as a literal, since the rows above compare only with the function's own answer.
    EXPECT_EQ(installed, fs::path("/opt/duskway/Duskway.app"));
}

TEST(ProviderStatusActivation, ConstructRunsTheBuilderOnceAndPassesItsResult) {
    using Result = duskway::Expected<int, duskway::ProviderStatusTransport::Error>;
    // Shared by both builders. One run gives 1 * 7 = 7, a second would give 14; the failing
    // builder then brings the count to 2.
    int runs = 0;
    auto built = ProviderStatusActivation::construct([&]() -> Result { return ++runs * 7; });
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(*built, 7);
    EXPECT_EQ(runs, 1);
    auto failed = ProviderStatusActivation::construct([&]() -> Result {
        ++runs;
        return duskway::unexpected(
            duskway::ProviderStatusTransport::Error(duskway::ProviderStatusTransport::Failure::invalidBuild));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(std::get<duskway::ProviderStatusTransport::Failure>(failed.error()),
              duskway::ProviderStatusTransport::Failure::invalidBuild);
    EXPECT_EQ(runs, 2);
}

}  // namespace provider_status_activation_test
