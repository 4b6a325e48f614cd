/*
 * Lays a small bundle out on disk, has it signed, and copies whole bundles. Writing and signing
 * both take the executable's path from the TestBundle, so the two calls need the same one, writing
 * first.
 */
#include "tests/support/SignedBundles.h"

#include <fstream>

#include <gtest/gtest.h>

namespace duskway::testing {

namespace fs = std::filesystem;

void writeTestBundle(const fs::path& bundle, const TestBundle& spec) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Resources");
    std::ofstream(bundle / "Contents" / "Info.json")
        << "{\"CFBundleIdentifier\": \"" << spec.identifier << "\", \"CFBundleExecutable\": \"" << spec.executableName
        << "\", \"CFBundleVersion\": \"1.0\"}\n";
    const fs::path executable = bundle / spec.mainExecutable();
    if (spec.executableSource.empty()) {
        std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
    } else {
        fs::copy_file(spec.executableSource, executable, fs::copy_options::overwrite_existing);
    }
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(bundle / "Contents" / "Resources" / "notes.txt") << "sealed resource\n";
    const fs::path link = bundle / "Contents" / "Resources" / "current";
    // create_symlink throws when the name is taken, so a second write into the same folder keeps
    // the link it finds.
    if (!fs::is_symlink(link)) fs::create_symlink("notes.txt", link);
}

platform::Digest signTestBundle(const fs::path& bundle, const TestBundle& spec,
                                const platform::SigningIdentity& identity) {
    platform::SigningRequest request{bundle, spec.identifier, spec.mainExecutable(), spec.entitlements};
    auto signedBundle = platform::signBundle(request, identity);
    EXPECT_TRUE(signedBundle.has_value()) << (signedBundle ? "" : signedBundle.error());
    // EXPECT_TRUE marks the test as failed but does not stop it, so a default Digest is returned
    // then.
    return signedBundle ? *signedBundle : platform::Digest{};
}

void copyBundle(const fs::path& from, const fs::path& to) {
    // Without copy_symlinks the link would be followed and `current` would become a regular file
    // in the copy.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace duskway::testing
