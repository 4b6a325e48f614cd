/*
 * Derives the extension's path from the host's by appending a fixed relative path, and the host's
 * from the extension's by climbing back up. The climb counts only if appending again leads to the
 * starting path; otherwise the built-in location is returned.
 */
#include "Shared/ProviderStatusActivation.h"

#ifndef DUSKWAY_HOST_LOCATION
#error "DUSKWAY_HOST_LOCATION is a build setting"
#endif

namespace duskway {
namespace {

namespace fs = std::filesystem;

// Must equal the number of components in embeddedProviderPath, or host() would stop at the wrong
// directory.
constexpr int componentsAboveHost = 4;  // the extension, SystemExtensions, Library, Contents

// A path without the empty last piece that trailing separators leave.
fs::path withoutTrailingSeparators(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

fs::path standardized(const fs::path& path) { return withoutTrailingSeparators(path.lexically_normal()); }

}  // namespace

const fs::path& ProviderStatusActivation::installedHostLocation() {
    static const fs::path location = DUSKWAY_HOST_LOCATION;
    return location;
}

fs::path ProviderStatusActivation::provider(const fs::path& hostBundle) {
    return withoutTrailingSeparators(hostBundle) / embeddedProviderPath;
}

fs::path ProviderStatusActivation::host(const fs::path& providerBundle) {
    // The parent of "a/b/" is "a/b", so a trailing separator would use up one step of the climb.
    fs::path remainder = withoutTrailingSeparators(providerBundle);
    for (int i = 0; i < componentsAboveHost; ++i) {
        if (!remainder.has_relative_path()) return installedHostLocation();
        remainder = remainder.parent_path();
    }
    if (remainder.extension() == ".app" && standardized(provider(remainder)) == standardized(providerBundle)) {
        return remainder;
    }
    return installedHostLocation();
}

}  // namespace duskway
