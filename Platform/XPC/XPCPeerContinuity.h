#pragma once
// Whether a request on a verified connection still comes from what was verified.
// The check proved one process at one moment; a socket outlives both: a process
// may fork and leave the socket to its child, hand a copy to another process
// (SCM_RIGHTS, pidfd_getfd), end while a copy lives on, or exec another program
// with the socket inherited. So each request is taken only when
//   - the kernel names its sender (SCM_CREDENTIALS, which the listening socket
//     asks for with SO_PASSCRED and which only root can forge) and that sender is
//     the verified process,
//   - the verified process, pinned by its pidfd, has not ended, and
//   - its running executable (/proc/<pid>/exe, device and inode) is the one it ran
//     when it was verified, wherever this process may look at it: reading another
//     user's process needs privilege, and without it the first two hold alone.
// Stateless; callable from any thread; each call costs a few system calls.

#include <optional>
#include <string_view>

#include <sys/types.h>

#include "Platform/XPC/XPCPeerCheck.h"

namespace platform {

// The file a process runs, as the kernel shows it through /proc/<pid>/exe.
struct ExecutableIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// What `pid` runs now; nothing when it is gone or this process may not look.
std::optional<ExecutableIdentity> runningExecutable(pid_t pid);

enum class PeerRequestRefusal {
    sender,    // the kernel named no sender, or a process other than the verified one
    ended,     // the verified process has ended
    replaced,  // the verified process runs another executable than when it was verified
};

std::string_view peerRequestClassification(PeerRequestRefusal refusal);

// `sender` is the pid the kernel gave with the request; `executable` what the peer
// ran when it was verified (nothing when it could not be seen then).
std::optional<PeerRequestRefusal> refuseRequest(const VerifiedPeer& peer,
                                                const std::optional<ExecutableIdentity>& executable,
                                                std::optional<pid_t> sender);

}  // namespace platform
