/*
 * Judges one request against what was recorded at verification: first the pidfd, then the sender's
 * pid, then the executable. The first mismatch is the refusal returned, and nullopt lets the
 * request through.
 */
#include "Platform/XPC/XPCPeerContinuity.h"

#include <string>

#include <poll.h>
#include <sys/stat.h>

namespace platform {
namespace {

// A pidfd turns readable once its process has ended.
bool ended(const UniqueFd& pidfd) {
    pollfd entry{pidfd.get(), POLLIN, 0};
    // A missing pidfd or a failed poll() (-1) also counts as ended; only a 0, nothing readable,
    // means the process still runs.
    return !pidfd || ::poll(&entry, 1, 0) != 0;
}

}  // namespace

std::optional<ExecutableIdentity> runningExecutable(pid_t pid) {
    struct stat file {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (pid <= 0 || ::stat(link.c_str(), &file) != 0) return std::nullopt;
    return ExecutableIdentity{file.st_dev, file.st_ino};
}

std::string_view peerRequestClassification(PeerRequestRefusal refusal) {
    switch (refusal) {
        case PeerRequestRefusal::sender: return "request-from-another-process";
        case PeerRequestRefusal::ended: return "request-after-peer-ended";
        case PeerRequestRefusal::replaced: return "request-after-peer-exec";
    }
    return "request-refused";
}

std::optional<PeerRequestRefusal> refuseRequest(const VerifiedPeer& peer,
                                                const std::optional<ExecutableIdentity>& executable,
                                                std::optional<pid_t> sender) {
    // Ended first: its pid may already name someone else.
    if (ended(peer.pidfd)) return PeerRequestRefusal::ended;
    if (!sender || *sender != peer.pid) return PeerRequestRefusal::sender;
    // If an identity was recorded but the link can't be read now, nullopt differs from it and the
    // request is refused.
    if (executable && runningExecutable(peer.pid) != executable) return PeerRequestRefusal::replaced;
    return std::nullopt;
}

}  // namespace platform
