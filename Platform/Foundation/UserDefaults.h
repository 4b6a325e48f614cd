#pragma once
// User defaults: a program's small keyed settings, kept in one file that is replaced
// atomically on every change, so a reader never sees half a file and a crash never
// leaves one behind.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/FoundationError.h"
#include "Platform/Foundation/PropertyValue.h"
#include "base/expected.h"

namespace platform {

class UserDefaults {
public:
    // Defaults kept in `file`; the file and its folder are made on the first change.
    explicit UserDefaults(std::filesystem::path file);

    // The defaults of a domain such as "io.ombrix.duskway", in "<domain>.json" of the
    // preferences folder. Nothing for a domain that is empty, starts with "." or holds "/".
    static duskway::Expected<UserDefaults, FoundationError> forDomain(std::string_view domain);

    const std::filesystem::path& file() const noexcept { return file_; }

    // Every value, read from the file now. A missing file holds nothing; a file that does
    // not parse as a dictionary fails.
    duskway::Expected<PropertyValue::Dict, FoundationError> dictionaryRepresentation() const;

    // The value under `key`, or nothing when absent or when the file cannot be read.
    std::optional<PropertyValue> object(std::string_view key) const;
    // The text under `key`; nothing when absent or of another kind.
    std::optional<std::string> string(std::string_view key) const;

    // Store or remove one value and write the whole file again. A file that exists but
    // does not parse is left untouched and the change fails, so no other setting is
    // silently thrown away.
    duskway::Expected<void, FoundationError> set(std::string_view key, PropertyValue value);
    duskway::Expected<void, FoundationError> removeObject(std::string_view key);

    UserDefaults(UserDefaults&& other) noexcept : file_(std::move(other.file_)) {}

private:
    duskway::Expected<PropertyValue::Dict, FoundationError> load() const;
    duskway::Expected<void, FoundationError> store(const PropertyValue::Dict& values) const;

    std::filesystem::path file_;
    mutable std::mutex lock_;  // orders the read-change-write of one process
};

}  // namespace platform
