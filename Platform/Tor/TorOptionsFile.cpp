/*
 * Turns a small text file into name/value pairs for tor, or into a message about the first thing
 * refused. loadPrivateNetworkOptions opens the folder, then the file inside it, passes each open
 * descriptor through checkTrust, reads the content under a size limit and hands it to
 * parsePrivateNetworkOptions, which works on text alone. A refusal at one step ends the load, so a
 * partial list is never returned. Nothing is kept between calls.
 */
#include "Platform/Tor/TorOptionsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Platform/Process/ChildProcess.h"
#include "base/text.h"

namespace duskway::torclient {
namespace {

// Who may own the file and its folder: root, or the user we run as.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Asks the open descriptor, not a path, so the answer holds for the very object used afterwards,
// even if its name is pointed elsewhere meanwhile. Mode 0644 leaves no bit under the write mask
// and passes; 0664 leaves the group bit and is refused.
Expected<void, std::string> checkTrust(int fd, bool folder) {
    const char* what = folder ? "its folder" : "the file";
    struct stat status {};
    if (::fstat(fd, &status) != 0) return unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
    if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
        return unexpected(fmt::format("{} is not a plain {}", what, folder ? "folder" : "file"));
    }
    if (!trustedOwner(status.st_uid)) return unexpected(fmt::format("{} is owned by uid {}", what, status.st_uid));
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unexpected(fmt::format("{} is writable by group or others", what));
    }
    return {};
}

Expected<std::string, std::string> readTrusted(int fd) {
    std::string content;
    char chunk[4096];
    for (;;) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(fmt::format("read: {}", std::strerror(errno)));
        if (got == 0) return content;
        content.append(chunk, static_cast<std::size_t>(got));
        // Tested after the append, so the buffer passes the limit by at most one chunk. Exactly
        // 65536 bytes are accepted, 65537 are not.
        if (content.size() > kMaxTorOptionsFileBytes) {
            return unexpected(fmt::format("the file is larger than {} bytes", kMaxTorOptionsFileBytes));
        }
    }
}

// What tor takes as one argument: printable ASCII, nothing that could end a line.
bool plainValue(std::string_view value) {
    // Bytes above 0x7e fail whether char is signed or not, since as negative values they lie below
    // 0x20. A carriage return fails too, so option lines ending in CRLF are refused.
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool allowedName(std::string_view name) {
    return std::find(kPrivateNetworkOptionNames.begin(), kPrivateNetworkOptionNames.end(), name) !=
           kPrivateNetworkOptionNames.end();
}

}  // namespace

Expected<TorOptions, std::string> parsePrivateNetworkOptions(std::string_view content) {
    TorOptions options;
    std::size_t number = 0;
    bool authority = false;
    while (!content.empty()) {
        const auto end = content.find('\n');
        auto line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        // Counted before blank lines are skipped, so an error's number matches the line in the
        // file.
        ++number;
        if (line.empty()) continue;
        const auto space = line.find(' ');
        const auto name = line.substr(0, space);
        if (!allowedName(name))
            return unexpected(fmt::format("line {}: option {} is not taken", number, text::quoted(name)));
        // Only the first space splits: "DirAuthority a b" gives the value "a b". A name alone gets
        // an empty value, which plainValue refuses.
        const auto value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (!plainValue(value)) return unexpected(fmt::format("line {}: {} needs a plain value", number, name));
        authority = authority || name == "DirAuthority";
        // Repeated names stay separate pairs, so several DirAuthority lines all reach tor.
        options.emplace_back(std::string(name), std::string(value));
    }
    if (!authority) return unexpected(std::string("the file names no DirAuthority"));
    return options;
}

Expected<TorOptions, std::string> loadPrivateNetworkOptions(const std::filesystem::path& path) {
    if (!path.is_absolute() || !path.has_filename()) {
        return unexpected(fmt::format("{} is not an absolute file path", text::quoted(path.string())));
    }
    const UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return unexpected(fmt::format("its folder: {}", std::strerror(errno)));
    if (auto trusted = checkTrust(folder.get(), true); !trusted) return unexpected(trusted.error());
    // Resolved from the descriptor already checked, so the file comes from that folder even if the
    // path changes in between. O_NOFOLLOW makes a link in the last component fail with ELOOP.
    const UniqueFd file(::openat(folder.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) return unexpected(std::string("the file is a symbolic link"));
        return unexpected(fmt::format("the file: {}", std::strerror(errno)));
    }
    if (auto trusted = checkTrust(file.get(), false); !trusted) return unexpected(trusted.error());
    auto content = readTrusted(file.get());
    if (!content) return unexpected(content.error());
    return parsePrivateNetworkOptions(*content);
}

}  // namespace duskway::torclient
