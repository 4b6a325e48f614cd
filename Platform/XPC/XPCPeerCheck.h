#pragma once
// Who is on the other end of an accepted Unix socket, proven before anyone talks to
// it: the peer's pid, uid and gid from the kernel (SO_PEERCRED), the process pinned
// by a pidfd (SO_PEERPIDFD, or pidfd_open refusing a process started after the
// accept), its running code checked against a requirement through the code-signing
// layer, and the pidfd checked again so the answer belongs to the same, live process.
//
// Reading another user's running code needs privilege. A process without it names
// a PeerCodeCheck in the requirement, which checks the pinned process elsewhere
// (the extension's privileged monitor); the pidfd is still checked here afterwards.
//
// A client checks the service it connects to the same way, with two differences: an
// unprivileged client cannot read a root or service-user process's /proc/<pid>/exe,
// so the service is first proven by the kernel, through a socket path that only
// root can have made (checked before connecting) and a peer uid of root or the
// service's user; the running code is checked against the requirement
// as well wherever it is readable, and any failure of that check other than
// "permission denied" refuses the service.
//
// A check proves a process at one moment; what a verified connection serves
// afterwards is held to that process by XPCPeerContinuity.
// Stateless; callable from any thread; a check blocks for the code-signing work.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "Platform/Security/BundleSeal.h"
#include "Platform/XPC/NSXPCConnection.h"
#include "base/expected.h"

namespace platform {

enum class PeerCheckFailure {
    credentials,     // the kernel gave no credentials for the socket
    pinning,         // the process could not be pinned (gone, or started after the accept)
    requirement,     // its running code does not satisfy the requirement
    processChanged,  // it ended or was replaced while it was checked
    servicePath,     // the service's folder or socket could have been made by someone else
    serviceUser,     // the service runs as neither root nor the service's user
    environment,     // it was started with a loader override, or its environment cannot be read
    loadedCode,      // it maps code from a file that someone other than root could have written
};

std::string_view peerCheckClassification(PeerCheckFailure failure);

struct VerifiedPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    UniqueFd pidfd;
};

// The requirement check of a pinned peer's running code, done on the caller's behalf.
// May be called from several threads at once; blocks for the check.
class PeerCodeCheck {
public:
    virtual ~PeerCodeCheck() = default;
    virtual bool satisfies(const VerifiedPeer& peer, const PeerRequirement& requirement) const = 0;
};

// The system's boot-relative time in clock ticks, as /proc/<pid>/stat counts start times.
unsigned long long bootTicksNow();

// `acceptedAtTicks` is bootTicksNow() taken before the socket was accepted.
duskway::Expected<VerifiedPeer, PeerCheckFailure> checkPeer(int socket, const PeerRequirement& requirement,
                                                            unsigned long long acceptedAtTicks);

// Who may serve a service, root or `serviceUid`, and who alone may have made its
// socket and folder: root (`pathOwner`) for the installed service, whose socket is
// made before its process gives up root, so that neither the service's user nor a
// program running as that user (its tor daemons) can have put one in its place.
struct ServiceTrust {
    std::filesystem::path directory;
    uid_t serviceUid = 0;
    uid_t pathOwner = 0;
};

// Before connecting to `socket`, a file in `trust.directory`: the folder is a real
// directory and the socket a real socket (no links), each owned by
// `trust.pathOwner`, and the folder writable by neither group nor others. The
// socket itself must stay writable for everyone, since connecting needs that; only
// its owner could have bound it.
duskway::Expected<void, PeerCheckFailure> checkServicePath(const ServiceTrust& trust,
                                                           const std::filesystem::path& socket);

// After connecting: the peer's uid, then its pin, then its code wherever readable.
// `connectedAtTicks` is bootTicksNow() taken before the socket was connected.
duskway::Expected<VerifiedPeer, PeerCheckFailure> checkServicePeer(int socket, const PeerRequirement& requirement,
                                                                   const ServiceTrust& trust,
                                                                   unsigned long long connectedAtTicks);

// What a pinned peer runs besides its executable, as the kernel shows it: its initial
// environment (/proc/<pid>/environ) names none of the loader overrides the self-check
// refuses, and every executable mapping of a file (/proc/<pid>/maps) is of its own
// executable or of a file owned by root that only root may write, linked in a folder
// only root may change. Each mapped file is opened through /proc/<pid>/map_files and
// known by that descriptor's identity (see InstalledFiles), which holds on every file
// system and in every root; its folder is looked up in the peer's root first. Reading
// another user's process needs privilege (CAP_SYS_PTRACE, and CAP_CHECKPOINT_RESTORE
// or CAP_SYS_ADMIN for map_files; the monitor has them); a process that cannot be
// read is refused. Both files are read up to a bound, and a larger one is refused.
// What this cannot see: a process that rewrote its environment's memory before the
// check shows what it wrote (the mappings still show a library it loaded), and code
// put in anonymous memory (a debugger of the same user, a JIT) has no file to judge.
duskway::Expected<void, PeerCheckFailure> checkPeerLoading(pid_t pid);

// The requirement again, for a peer already pinned.
duskway::Expected<void, PeerCheckFailure> checkPinnedPeer(const VerifiedPeer& peer, const PeerRequirement& requirement);

}  // namespace platform
