#include "Platform/Foundation/UserDefaults.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/PropertyListSerialization.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;
namespace fs = std::filesystem;

FoundationError systemFailure() { return FoundationError{FoundationError::Code::fileAccess, errno}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Expected<std::string, FoundationError> readWhole(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
        if (text.size() > PropertyListSerialization::maximumBytes) {
            return unexpected(FoundationError{FoundationError::Code::tooLarge, 0});
        }
    }
    return text;
}

Expected<void, FoundationError> writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return unexpected(systemFailure());
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Writes a temporary file beside the target, flushes it and renames it over the target,
// then flushes the folder so that the rename itself survives a crash.
Expected<void, FoundationError> replaceAtomically(const fs::path& target, std::string_view text) {
    const auto folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    auto made = FileManager::createDirectory(folder);
    if (!made) return made;
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return unexpected(systemFailure());
    const std::string temporary(name.data());
    auto fail = [&](FoundationError error) {
        ::unlink(temporary.c_str());
        return unexpected(error);
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(systemFailure());
    if (auto wrote = writeAll(fd.get(), text); !wrote) return fail(wrote.error());
    if (::fsync(fd.get()) != 0) return fail(systemFailure());
    if (::close(fd.release()) != 0) return fail(systemFailure());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(systemFailure());
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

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
    if (found == values->end()) return {};
    values->erase(found);
    return store(*values);
}

}  // namespace platform
