/*
 * Holds the parts of the Tor client that do not depend on how it is implemented: private temporary
 * folders, bootstrap readings and the check of folder texts. A TemporaryFolder is shared by its
 * users, and its directory is deleted when the last of them lets go.
 */
#include "Platform/Tor/TorClient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace duskway::torclient {

namespace {

// With 47 bytes at most from TMPDIR, "/duskway-tor-XXXXXX/control.sock" adds 32 and the path ends
// at 79, below the 108 bytes of Linux's sun_path.
std::filesystem::path temporaryRoot() {
    // TMPDIR only when it is absolute and short: socket paths inside it must fit sun_path.
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && dir[0] == '/' && std::strlen(dir) < 48) {
        return dir;
    }
    return "/tmp";
}

}  // namespace

Expected<std::shared_ptr<TemporaryFolder>, std::string> TemporaryFolder::create(std::string_view prefix) {
    std::string pattern = (temporaryRoot() / fmt::format("{}-XXXXXX", prefix)).string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a zero
    // byte; `pattern` stays as it was for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {  // mkdtemp makes the folder 0700
        return unexpected(
            fmt::format("cannot make a private folder {}: {}", text::quoted(pattern), std::strerror(errno)));
    }
    return std::make_shared<TemporaryFolder>(std::filesystem::path(buffer.data()));
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

BootstrapStatus BootstrapStatus::fromPercent(unsigned percent, std::optional<std::string> blockage) {
    BootstrapStatus status;
    // Clamped before narrowing: 300 becomes 100, where a bare cast to one byte would give 44.
    status.percent = static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
    status.fraction = status.percent / 100.0;
    status.blockage = std::move(blockage);
    return status;
}

Expected<void, std::string> checkFolderText(std::string_view what, const std::string& folder) {
    if (folder.empty()) {
        return unexpected(fmt::format("the {} folder is empty", what));
    }
    for (unsigned char c : text::byteValues(folder)) {
        if (c < 0x20 || c == 0x7f) {
            return unexpected(fmt::format("the {} folder {} contains a control character", what, text::quoted(folder)));
        }
    }
    if (!text::isValidUtf8(folder)) {
        return unexpected(fmt::format("the {} folder {} is not valid UTF-8", what, text::quoted(folder)));
    }
    if (folder.front() != '/') {
        return unexpected(fmt::format("the {} folder {} is not an absolute path", what, text::quoted(folder)));
    }
    return {};
}

}  // namespace duskway::torclient
