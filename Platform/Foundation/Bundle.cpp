/*
 * Derives a bundle's folder purely from the executable's path, then loads its info dictionary
 * once; later lookups read that in-memory copy. Failures along the way yield a Bundle with fewer
 * fields filled in, not an error.
 */
#include "Platform/Foundation/Bundle.h"

#include <system_error>

#include "Platform/Foundation/PropertyListSerialization.h"
#include "base/file_text.h"

namespace platform {

Bundle Bundle::main() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return forExecutable(program);
}

Bundle Bundle::forExecutable(const std::filesystem::path& executable) {
    Bundle bundle;
    std::error_code error;
    auto absolute = std::filesystem::absolute(executable, error);
    if (error) return bundle;
    // Removes "." and ".." first, since the parent steps below count path components.
    // /opt/App/Contents/MacOS/tool gives /opt/App as the bundle path.
    absolute = absolute.lexically_normal();
    // <bundle>/Contents/MacOS/<program>
    const auto contents = absolute.parent_path().parent_path();
    bundle.bundlePath_ = contents.parent_path();
    const auto text = duskway::readFileText(contents / infoFileName);
    if (text.empty()) return bundle;
    auto info = PropertyListSerialization::propertyList(text);
    // A file whose root is not a dictionary is treated like one that does not parse.
    if (info && info->dict() != nullptr) bundle.info_ = *info->dict();
    return bundle;
}

// The pointer refers into info_, so it must not outlive this Bundle.
const PropertyValue* Bundle::object(std::string_view key) const {
    const auto found = info_.find(key);
    return found == info_.end() ? nullptr : &found->second;
}

std::optional<std::string> Bundle::text(std::string_view key) const {
    const auto* value = object(key);
    if (value == nullptr || value->text() == nullptr) return std::nullopt;
    return *value->text();
}

std::optional<std::string> Bundle::bundleIdentifier() const { return text("CFBundleIdentifier"); }

std::optional<std::string> Bundle::version() const { return text("CFBundleVersion"); }

}  // namespace platform
