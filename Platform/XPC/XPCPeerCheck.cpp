#include "Platform/XPC/XPCPeerCheck.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Security/InstalledFiles.h"
#include "base/file_text.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares it without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The start time (field 22) of /proc/<pid>/stat; the command (field 2) may hold
// spaces and parentheses, so counting starts after its last ')'.
std::optional<unsigned long long> startTicks(pid_t pid) {
    const std::string stat = duskway::readFileText("/proc/" + std::to_string(pid) + "/stat");
    const std::string* text = &stat;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t position = close + 1;
    // Fields 3 to 21 come before the start time.
    for (int field = 3; field <= 22; ++field) {
        position = text->find_first_not_of(' ', position);
        if (position == std::string::npos) return std::nullopt;
        if (field == 22) {
            try {
                return std::stoull(text->substr(position, text->find(' ', position) - position));
            } catch (...) {
                return std::nullopt;
            }
        }
        position = text->find(' ', position);
        if (position == std::string::npos) return std::nullopt;
    }
    return std::nullopt;
}

// A pidfd turns readable once its process has ended. Unlike a null signal this
// needs no permission over the process, which another user's peer would deny.
bool alive(const UniqueFd& pidfd) {
    pollfd entry{pidfd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool trustedOwner(uid_t owner, const ServiceTrust& trust) { return owner == 0 || owner == trust.serviceUid; }

// Whether the peer's running code can be looked at by this process at all; only the
// kernel's refusal counts as unreadable, every other outcome goes to the full check.
bool executableDenied(pid_t pid) {
    char target[1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return ::readlink(link.c_str(), target, sizeof target) < 0 && errno == EACCES;
}

UniqueFd pin(int socket, pid_t pid, unsigned long long acceptedAtTicks) {
    int fd = -1;
    socklen_t length = sizeof fd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0 && fd >= 0) return UniqueFd(fd);
    UniqueFd opened(openPidfd(pid));
    if (!opened) return {};
    // The pid may name a newer process that reused it; such a process started after the accept.
    const auto started = startTicks(pid);
    if (!started || *started > acceptedAtTicks || !alive(opened)) return {};
    return opened;
}

constexpr std::size_t maximumEnvironmentBytes = 256 * 1024;
// vm.max_map_count mappings of about a hundred bytes each would need more.
constexpr std::size_t maximumMapsBytes = 4 * 1024 * 1024;
constexpr std::string_view deletedSuffix = " (deleted)";

// At most `limit` bytes of a file; nothing when it cannot be read or holds more.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool namesLoaderOverride(std::string_view environment) {
    for (std::size_t start = 0; start < environment.size();) {
        const auto end = std::min(environment.find('\0', start), environment.size());
        const auto entry = environment.substr(start, end - start);
        for (auto name : loaderOverrideVariables) {
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
        }
        start = end + 1;
    }
    return false;
}

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
// Only the range, the permissions, the inode and the path are used: the device is
// the file system's, not the one an opened file reports (see InstalledFiles).
struct Mapping {
    std::string_view range;
    bool executable = false;
    unsigned long long inode = 0;
    std::string_view path;
};

std::optional<Mapping> parseMapping(std::string_view line) {
    Mapping mapping;
    std::size_t at = 0;
    const auto field = [&]() -> std::string_view {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return {};
        const auto end = std::min(line.find(' ', at), line.size());
        const auto text = line.substr(at, end - at);
        at = end;
        return text;
    };
    mapping.range = field();
    const auto perms = field();
    field();  // the offset
    const auto device = field();
    const auto inode = field();
    if (mapping.range.find('-') == std::string_view::npos || perms.size() != 4 ||
        device.find(':') == std::string_view::npos || inode.empty()) {
        return std::nullopt;
    }
    mapping.executable = perms[2] == 'x';
    const auto parsed = std::from_chars(inode.data(), inode.data() + inode.size(), mapping.inode);
    if (parsed.ec != std::errc() || parsed.ptr != inode.data() + inode.size()) return std::nullopt;
    const auto path = line.find_first_not_of(' ', at);
    if (path != std::string_view::npos) mapping.path = line.substr(path);
    return mapping;
}

// The name of a mapping's entry in /proc/<pid>/map_files: its range without the
// zeros maps pads the addresses with.
std::optional<std::string> mapFilesEntry(std::string_view range) {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    unsigned long start = 0;
    unsigned long end = 0;
    const auto first = std::from_chars(range.data(), range.data() + dash, start, 16);
    const auto second = std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16);
    if (first.ptr != range.data() + dash || first.ec != std::errc() || second.ptr != range.data() + range.size() ||
        second.ec != std::errc()) {
        return std::nullopt;
    }
    char name[2 * sizeof(unsigned long) * 2 + 2];
    const int length = std::snprintf(name, sizeof name, "%lx-%lx", start, end);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name) return std::nullopt;
    return std::string(name, static_cast<std::size_t>(length));
}

// An executable mapping of a file other than the executable: the mapped file
// itself (opened through map_files, so no path can stand in for it) is root's and
// only root may write it, and it is still linked, in a folder only root may change,
// under the name the kernel shows.
bool trustedLibrary(pid_t pid, const Mapping& mapping, const struct stat& mapped) {
    if (!S_ISREG(mapped.st_mode) || mapped.st_nlink == 0 || !onlyRootMayWrite(mapped)) return false;
    if (mapping.path.empty() || mapping.path.front() != '/' || mapping.path.ends_with(deletedSuffix)) return false;
    const std::filesystem::path file(mapping.path);
    const UniqueFd folder = openPeerFolder(pid, file.parent_path(), file.filename(), identityOf(mapped));
    struct stat st {};
    return folder && ::fstat(folder.get(), &st) == 0 && onlyRootMayReplaceEntries(st);
}

bool satisfiedHere(pid_t pid, const PeerRequirement& requirement) {
    const CodeSigningApi& api = *requirement.api;
    auto code = api.codeCopyGuestWithPid(pid, kSecCSDefaultFlags);
    auto compiled = api.requirementCreateWithString(requirement.text, kSecCSDefaultFlags);
    return code.status == errSecSuccess && code.object && compiled.status == errSecSuccess && compiled.object &&
           api.codeCheckValidity(*code.object, kSecCSDefaultFlags, compiled.object.get()) == errSecSuccess;
}

}  // namespace

duskway::Expected<void, PeerCheckFailure> checkPeerLoading(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto environment = readBounded(proc + "/environ", maximumEnvironmentBytes);
    if (!environment || namesLoaderOverride(*environment)) return duskway::unexpected(PeerCheckFailure::environment);
    const UniqueFd exe(::open((proc + "/exe").c_str(), O_PATH | O_CLOEXEC));
    struct stat exeStatus {};
    const auto maps = readBounded(proc + "/maps", maximumMapsBytes);
    if (!maps || !exe || ::fstat(exe.get(), &exeStatus) != 0) return duskway::unexpected(PeerCheckFailure::loadedCode);
    const std::string_view text(*maps);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto mapping = parseMapping(text.substr(start, end - start));
        start = end + 1;
        if (!mapping) return duskway::unexpected(PeerCheckFailure::loadedCode);
        // Not a file: the vDSO, anonymous memory.
        if (!mapping->executable || mapping->inode == 0) continue;
        const auto entry = mapFilesEntry(mapping->range);
        const UniqueFd file(entry ? ::open((proc + "/map_files/" + *entry).c_str(), O_PATH | O_CLOEXEC) : -1);
        struct stat mapped {};
        if (!file || ::fstat(file.get(), &mapped) != 0) return duskway::unexpected(PeerCheckFailure::loadedCode);
        if (identityOf(mapped) == identityOf(exeStatus)) continue;
        if (!trustedLibrary(pid, *mapping, mapped)) return duskway::unexpected(PeerCheckFailure::loadedCode);
    }
    return {};
}

std::string_view peerCheckClassification(PeerCheckFailure failure) {
    switch (failure) {
        case PeerCheckFailure::credentials: return "peer-credentials-unavailable";
        case PeerCheckFailure::pinning: return "peer-not-pinned";
        case PeerCheckFailure::requirement: return "peer-requirement-failed";
        case PeerCheckFailure::processChanged: return "peer-changed-during-check";
        case PeerCheckFailure::servicePath: return "service-path-untrusted";
        case PeerCheckFailure::serviceUser: return "service-user-mismatch";
        case PeerCheckFailure::environment: return "peer-environment-unsafe";
        case PeerCheckFailure::loadedCode: return "peer-loaded-code-untrusted";
    }
    return "peer-check-failed";
}

unsigned long long bootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hertz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    // Rounded up, so a process started within the current tick still counts as earlier.
    return static_cast<unsigned long long>(now.tv_sec) * hertz +
           (static_cast<unsigned long long>(now.tv_nsec) * hertz + 999'999'999ULL) / 1'000'000'000ULL;
}

duskway::Expected<VerifiedPeer, PeerCheckFailure> checkPeer(int socket, const PeerRequirement& requirement,
                                                            unsigned long long acceptedAtTicks) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return duskway::unexpected(PeerCheckFailure::credentials);
    }
    VerifiedPeer peer{credentials.pid, credentials.uid, credentials.gid, pin(socket, credentials.pid, acceptedAtTicks)};
    if (!peer.pidfd) return duskway::unexpected(PeerCheckFailure::pinning);
    if (auto checked = checkPinnedPeer(peer, requirement); !checked) return duskway::unexpected(checked.error());
    // A delegated check reads what this process may not, the loading included.
    if (!requirement.check) {
        if (auto loaded = checkPeerLoading(peer.pid); !loaded) return duskway::unexpected(loaded.error());
        if (!alive(peer.pidfd)) return duskway::unexpected(PeerCheckFailure::processChanged);
    }
    return peer;
}

duskway::Expected<void, PeerCheckFailure> checkServicePath(const ServiceTrust& trust,
                                                           const std::filesystem::path& socket) {
    struct stat folder {};
    struct stat file {};
    if (::lstat(trust.directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != trust.pathOwner || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return duskway::unexpected(PeerCheckFailure::servicePath);
    }
    if (::lstat(socket.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || file.st_uid != trust.pathOwner) {
        return duskway::unexpected(PeerCheckFailure::servicePath);
    }
    return {};
}

duskway::Expected<VerifiedPeer, PeerCheckFailure> checkServicePeer(int socket, const PeerRequirement& requirement,
                                                                   const ServiceTrust& trust,
                                                                   unsigned long long connectedAtTicks) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        return duskway::unexpected(PeerCheckFailure::credentials);
    }
    if (!trustedOwner(credentials.uid, trust)) return duskway::unexpected(PeerCheckFailure::serviceUser);
    VerifiedPeer peer{credentials.pid, credentials.uid, credentials.gid,
                      pin(socket, credentials.pid, connectedAtTicks)};
    if (!peer.pidfd) return duskway::unexpected(PeerCheckFailure::pinning);
    if (executableDenied(peer.pid)) {
        // Its uid and the path it listens on are all that can prove it here.
        if (!alive(peer.pidfd)) return duskway::unexpected(PeerCheckFailure::processChanged);
        return peer;
    }
    if (auto checked = checkPinnedPeer(peer, requirement); !checked) return duskway::unexpected(checked.error());
    return peer;
}

duskway::Expected<void, PeerCheckFailure> checkPinnedPeer(const VerifiedPeer& peer,
                                                          const PeerRequirement& requirement) {
    const bool satisfied =
        requirement.check ? requirement.check->satisfies(peer, requirement) : satisfiedHere(peer.pid, requirement);
    if (!satisfied) return duskway::unexpected(PeerCheckFailure::requirement);
    if (!alive(peer.pidfd)) return duskway::unexpected(PeerCheckFailure::processChanged);
    return {};
}

}  // namespace platform
