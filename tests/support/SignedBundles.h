#pragma once
// Bundles on disk for code-signing tests: a small bundle (Info.json, an
// executable, a resource and a link to it) and signing it with a throwaway
// authority. Used from the test's own thread only.

#include <filesystem>
#include <string>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Security/CodeSigner.h"

namespace duskway::testing {

struct TestBundle {
    std::string identifier;
    std::string executableName = "Program";
    // Copied as the executable; a two-line shell script when empty.
    std::filesystem::path executableSource;
    platform::PropertyValue::Dict entitlements;

    std::string mainExecutable() const { return "Contents/MacOS/" + executableName; }
};

// Writes the bundle's files; an existing folder keeps what else it holds.
void writeTestBundle(const std::filesystem::path& bundle, const TestBundle& spec);

// Seals the bundle as it is now; fails the test on an error.
platform::Digest signTestBundle(const std::filesystem::path& bundle, const TestBundle& spec,
                                const platform::SigningIdentity& identity);

// A copy of a whole bundle, links kept as links and modes kept.
void copyBundle(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace duskway::testing
