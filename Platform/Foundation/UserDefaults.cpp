/*
 * Keeps a dictionary of settings in one JSON file, with nothing cached in memory: a read parses
 * the file afresh, and a change loads, edits and rewrites all of it. The reading and changing
 * methods take the mutex, directly or through dictionaryRepresentation(), while load() and store()
 * expect it to be held already. Failures pass up as FoundationError, except in object() and
 * string(), which turn them into nothing.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/PropertyListSerialization.h"
#include "base/file_text.h"
#include "base/unique_fd.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;
namespace fs = std::filesystem;

// Must run before another call can change errno; in readWhole the error is built before the
// UniqueFd closes.
FoundationError systemFailure() { return FoundationError{FoundationError::Code::fileAccess, errno}; }

Expected<std::string, FoundationError> readWhole(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, which comes back as
    // fileAccess rather than fileNotFound.
    duskway::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return unexpected(FoundationError{FoundationError::Code::fileNotFound, ENOENT});
        return unexpected(systemFailure());
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const auto got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(systemFailure());
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so reading stops at most 8192 bytes past the limit; exactly
        // 1048576 bytes still pass.
        if (text.size() > PropertyListSerialization::maximumBytes) {
            return unexpected(FoundationError{FoundationError::Code::tooLarge, 0});
        }
    }
    return text;
}

// The folder's flush is a courtesy here: once the rename is done, the new
// defaults are what the next read sees.
Expected<void, FoundationError> replaceAtomically(const fs::path& target, std::string_view text) {
    // A bare name such as settings.json has an empty parent path, which means the current folder.
    const auto folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    auto made = FileManager::createDirectory(folder);
    if (!made) return made;
    auto replaced = duskway::replaceFileAtomically(target, text, 0600);
    if (!replaced && replaced.error().step != duskway::FileReplaceFailure::Step::flushFolder) {
        return unexpected(FoundationError{FoundationError::Code::fileAccess, replaced.error().error});
    }
    return {};
}

// The domain becomes a file name: a slash or a leading dot could lead out of the preferences
// folder, and a NUL would cut the path short at the system call.
bool isValidDomain(std::string_view domain) {
    return !domain.empty() && domain.front() != '.' && domain.find('/') == std::string_view::npos &&
           domain.find('\0') == std::string_view::npos;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

Expected<UserDefaults, FoundationError> UserDefaults::forDomain(std::string_view domain) {
    if (!isValidDomain(domain)) return unexpected(FoundationError{FoundationError::Code::invalidName, 0});
    auto folder = FileManager::preferencesDirectory(false);
    if (!folder) return unexpected(folder.error());
    return UserDefaults(*folder / (std::string(domain) + ".json"));
}

Expected<PropertyValue::Dict, FoundationError> UserDefaults::load() const {
    auto text = readWhole(file_);
    if (!text) {
        // This lets the first set() start from an empty dictionary and create the file.
        if (text.error().code == FoundationError::Code::fileNotFound) return PropertyValue::Dict{};
        return unexpected(text.error());
    }
    auto value = PropertyListSerialization::propertyList(*text);
    if (!value) return unexpected(value.error());
    if (value->dict() == nullptr) return unexpected(FoundationError{FoundationError::Code::malformed, 0});
    return *value->dict();
}

Expected<void, FoundationError> UserDefaults::store(const PropertyValue::Dict& values) const {
    auto text = PropertyListSerialization::data(PropertyValue(values));
    // A value that cannot be serialised stops here, before the file on disk is touched.
    if (!text) return unexpected(text.error());
    return replaceAtomically(file_, *text);
}

Expected<PropertyValue::Dict, FoundationError> UserDefaults::dictionaryRepresentation() const {
    std::lock_guard guard(lock_);
    return load();
}

std::optional<PropertyValue> UserDefaults::object(std::string_view key) const {
    auto values = dictionaryRepresentation();
    if (!values) return std::nullopt;
    const auto found = values->find(key);
    if (found == values->end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || value->text() == nullptr) return std::nullopt;
    return *value->text();
}

Expected<void, FoundationError> UserDefaults::set(std::string_view key, PropertyValue value) {
    // Held from load to store, or two concurrent changes could start from the same contents and
    // the later write would drop the earlier one. std::mutex is not recursive, so calling object()
    // or dictionaryRepresentation() from here would deadlock.
    std::lock_guard guard(lock_);
    auto values = load();
    if (!values) return unexpected(values.error());
    values->insert_or_assign(std::string(key), std::move(value));
    return store(*values);
}

Expected<void, FoundationError> UserDefaults::removeObject(std::string_view key) {
    std::lock_guard guard(lock_);
    auto values = load();
    if (!values) return unexpected(values.error());
    const auto found = values->find(key);
    // An absent key counts as success and leaves the file unwritten, or uncreated.
    if (found == values->end()) return {};
    values->erase(found);
    return store(*values);
}

}  // namespace platform
