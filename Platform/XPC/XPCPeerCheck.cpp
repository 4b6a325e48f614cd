#include "Platform/XPC/XPCPeerCheck.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Security/CodeSigningApi.h"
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

bool satisfiedHere(pid_t pid, const PeerRequirement& requirement) {
    const CodeSigningApi& api = *requirement.api;
    auto code = api.codeCopyGuestWithPid(pid, kSecCSDefaultFlags);
    auto compiled = api.requirementCreateWithString(requirement.text, kSecCSDefaultFlags);
    return code.status == errSecSuccess && code.object && compiled.status == errSecSuccess && compiled.object &&
           api.codeCheckValidity(*code.object, kSecCSDefaultFlags, compiled.object.get()) == errSecSuccess;
}

}  // namespace

std::string_view peerCheckClassification(PeerCheckFailure failure) {
    switch (failure) {
        case PeerCheckFailure::credentials: return "peer-credentials-unavailable";
        case PeerCheckFailure::pinning: return "peer-not-pinned";
        case PeerCheckFailure::requirement: return "peer-requirement-failed";
        case PeerCheckFailure::processChanged: return "peer-changed-during-check";
        case PeerCheckFailure::servicePath: return "service-path-untrusted";
        case PeerCheckFailure::serviceUser: return "service-user-mismatch";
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
    return peer;
}

duskway::Expected<void, PeerCheckFailure> checkServicePath(const ServiceTrust& trust,
                                                           const std::filesystem::path& socket) {
    struct stat folder {};
    struct stat file {};
    if (::lstat(trust.directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        !trustedOwner(folder.st_uid, trust) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return duskway::unexpected(PeerCheckFailure::servicePath);
    }
    if (::lstat(socket.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || !trustedOwner(file.st_uid, trust)) {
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
