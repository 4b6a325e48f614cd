/*
 * Resolves per-user folders from environment variables first, falling back to the home folder, and
 * creates them on request. Errors are returned as FoundationError values carrying the errno where
 * there is one.
 */
#include "Platform/Foundation/FileManager.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;
namespace fs = std::filesystem;

// An environment variable that names an absolute folder, else nothing.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // The first-character test rejects empty values as well as relative ones.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> firstStateDirectory() {
    const char* value = std::getenv("STATE_DIRECTORY");
    if (value == nullptr) return std::nullopt;
    const std::string_view list(value);
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon the whole value is taken. Only
    // the first entry counts: if it is relative, later ones are not tried.
    const auto first = list.substr(0, list.find(':'));
    if (first.empty() || first.front() != '/') return std::nullopt;
    return fs::path(first);
}

Expected<fs::path, FoundationError> homeFromPasswordDatabase() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion, hence the fallback size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int result = 0;
    // ERANGE means the buffer was too small for the entry, so it doubles and retries until it has
    // reached 1 MiB.
    while ((result = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        // The code is 0 when the lookup itself succeeded but found no entry or no absolute home.
        return unexpected(FoundationError{FoundationError::Code::noHome, result});
    }
    // pw_dir points into buffer, so it is copied into a path before the buffer goes away.
    return fs::path(found->pw_dir);
}

Expected<fs::path, FoundationError> inHome(const char* relative, bool create) {
    auto home = FileManager::homeDirectory();
    if (!home) return unexpected(home.error());
    auto path = *home / relative;
    if (create) {
        auto made = FileManager::createDirectory(path);
        if (!made) return unexpected(made.error());
    }
    return path;
}

Expected<fs::path, FoundationError> prepared(fs::path path, bool create) {
    if (create) {
        auto made = FileManager::createDirectory(path);
        if (!made) return unexpected(made.error());
    }
    return path;
}

}  // namespace

Expected<fs::path, FoundationError> FileManager::homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) return *home;
    return homeFromPasswordDatabase();
}

Expected<void, FoundationError> FileManager::createDirectory(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return unexpected(FoundationError{FoundationError::Code::fileAccess, ENOTDIR});
    }
    // Only a missing path is worth creating; other failures, such as a denied search permission,
    // are reported as they are.
    if (errno != ENOENT) return unexpected(FoundationError{FoundationError::Code::fileAccess, errno});
    const auto parent = path.parent_path();
    // Ends the recursion: a single relative name has an empty parent, and the root is its own
    // parent. For /a/b/c with only /a present, b is made first, then c.
    if (!parent.empty() && parent != path) {
        auto made = createDirectory(parent);
        if (!made) return made;
    }
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(FoundationError{FoundationError::Code::fileAccess, errno});
    }
    return {};
}

Expected<fs::path, FoundationError> FileManager::applicationSupportDirectory(bool create) {
    // The home folder is looked up only when neither variable applies, so a user without one still
    // gets a result when either is set.
    if (auto state = firstStateDirectory()) return prepared(*state, create);
    if (auto data = absoluteFromEnvironment("XDG_DATA_HOME")) return prepared(*data, create);
    return inHome(".local/share", create);
}

Expected<fs::path, FoundationError> FileManager::preferencesDirectory(bool create) {
    if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME")) return prepared(*config, create);
    return inHome(".config", create);
}

}  // namespace platform
