#pragma once
// The extension's privileged monitor and the extension's side of it. Started as
// root, the extension splits (PrivilegeSplit): a small monitor process keeps root's
// identity with a few capabilities only to answer a fixed set of requests, and the
// extension proper runs as its own user. The requests: check a status peer, send the
// machine's DNS to the extension's listeners ("route on") and stop doing so ("route
// off"). They travel on two socket pairs, one for peer checks and one for routes,
// each served by a thread of its own in the monitor, so that no check a peer makes
// the monitor do can hold up the routing of the machine's DNS. Fixed-size records:
//
//   request  { sequence u32, kind u32, pid i32, reserved u32, deadline u64 }
//            (+ one pidfd for checkPeer; deadline in CLOCK_MONOTONIC nanoseconds)
//   reply    { sequence u32, answer u32 }
//
// The monitor parses nothing else: a record of another size, an unknown kind or one
// sent on the other kind's channel, a field out of range, descriptors where none
// belong or missing where one does, all get the answer `refused` and nothing is done.
// A request whose deadline has passed when the monitor comes to it is answered
// `expired` and not carried out; a route-on that finished only after its deadline is
// undone before it is answered `expired`. So the client, which waits for an answer
// until the deadline and a short grace, knows the state it leaves: an answer tells
// it, and without one it asks for route-off, which the routes' thread carries out
// after whatever it was doing. The monitor ends when either channel closes (the
// extension ended), and the machine's DNS is then no longer redirected.
//
// Threads: PrivilegeMonitor::serve runs the routes on the calling thread and the
// checks on a thread of its own. The client may be called from any thread; calls of
// one kind are sent one at a time, each with its deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "DuskwayProvider/DNSRedirectTable.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSProxyRouting.h"
#include "Platform/XPC/XPCPeerCheck.h"

namespace duskway {

enum class MonitorRequestKind : std::uint32_t {
    checkPeer = 1,  // does the process of this pidfd satisfy the host requirement?
    routeOn = 2,    // send the machine's DNS to the extension's listeners
    routeOff = 3,   // stop sending it there
};

enum class MonitorAnswer : std::uint32_t {
    granted = 1,
    denied = 2,   // a request of the set whose answer is no
    refused = 3,  // not a request of the set
    expired = 4,  // its deadline passed before it could be carried out; nothing changed
};

struct MonitorRequest {
    std::uint32_t sequence = 0;
    std::uint32_t kind = 0;
    std::int32_t pid = 0;
    std::uint32_t reserved = 0;
    std::uint64_t deadline = 0;  // CLOCK_MONOTONIC, nanoseconds
};

struct MonitorReply {
    std::uint32_t sequence = 0;
    std::uint32_t answer = 0;
};

// The monitor's and the client's clock: CLOCK_MONOTONIC, which both processes share.
using MonitorClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds monotonicNow();

// Why a peer check said no, for the monitor's counts.
enum class PeerVerdict {
    satisfied,
    requirement,  // its code does not satisfy the requirement, or it is gone
    executable,   // its running executable is not the sealed one (size, type or content), or not root's alone
    loading,      // a loader override in its environment, or code from an untrusted file
};

// What the monitor does with root's rights, one call per request of the set. A
// check runs on the checks' thread, the routes on theirs; the two may overlap.
class PrivilegedOperations {
public:
    virtual ~PrivilegedOperations() = default;
    // `pidfd` is a pidfd the monitor has confirmed names `pid`.
    virtual PeerVerdict checkPeer(int pidfd, pid_t pid) = 0;
    virtual bool routeOn() = 0;
    virtual bool routeOff() = 0;
};

// One record as it arrived: its size, whether the kernel cut it or its
// descriptors short, and every descriptor that came with it.
struct ReceivedRecord {
    std::size_t bytes = 0;
    bool truncated = false;
    MonitorRequest request;
    std::vector<platform::UniqueFd> descriptors;
};

// The monitor's two ends, or the extension's.
struct MonitorChannels {
    platform::UniqueFd checks;
    platform::UniqueFd routes;
};

class PrivilegeMonitor {
public:
    // The largest record read: one byte beyond a request, so a longer one shows.
    static constexpr std::size_t receiveBytes = sizeof(MonitorRequest) + 1;
    // Descriptors taken with one record; more are cut (and the record refused).
    static constexpr int receiveDescriptors = 2;
    // Refused checks are logged as counts, one line at most this often.
    static constexpr std::chrono::seconds refusalLogInterval{30};

    // Answers requests on both channels until the other end closes either.
    static void serve(const MonitorChannels& channels, PrivilegedOperations& operations,
                      const MonitorClock& clock = monotonicNow);
};

// What the monitor does as root: a peer's running executable checked against the
// host requirement, what the peer loaded checked, and the machine's DNS redirected
// through `redirect`.
class RootOperations final : public PrivilegedOperations {
public:
    RootOperations(std::string hostRequirement, const platform::CodeSigningApi& api, DNSRedirectTable redirect)
        : hostRequirement_(std::move(hostRequirement)), api_(api), redirect_(std::move(redirect)) {}
    PeerVerdict checkPeer(int pidfd, pid_t pid) override;
    bool routeOn() override;
    bool routeOff() override;

private:
    const std::string hostRequirement_;
    const platform::CodeSigningApi& api_;
    DNSRedirectTable redirect_;  // the routes' thread only
};

// How long the extension's end waits for the monitor.
struct MonitorClientTiming {
    std::chrono::milliseconds check{3000};  // a peer check, then the peer is refused
    std::chrono::milliseconds route{5000};  // a route request
    // How long past a deadline an answer is still awaited: a request the monitor
    // began in time is answered when it ends.
    std::chrono::milliseconds grace{1000};
};

// The extension's end of the channels. Every failure (a closed channel, no answer in
// time) counts as a no: peers are refused rather than admitted unchecked, and a
// route-on that did not succeed is followed by a route-off. A route-off the monitor
// does not answer in time ends the monitor (and with it the redirection), which
// the extension notices through the monitor's pidfd.
class PrivilegeMonitorClient final : public platform::PeerCodeCheck, public platform::DNSProxyRouting {
public:
    using Timing = MonitorClientTiming;

    // `monitor` is the monitor process's pidfd (or none); `hostRequirement` is the
    // one requirement the monitor checks peers against.
    PrivilegeMonitorClient(MonitorChannels channels, platform::UniqueFd monitor, std::string hostRequirement,
                           Timing timing = {});

    bool satisfies(const platform::VerifiedPeer& peer, const platform::PeerRequirement& requirement) const override;
    Expected<void, std::string> routeOn() override;
    Expected<void, std::string> routeOff() override;

    // Sends one request on its kind's channel and waits for its answer until its
    // deadline and the grace; `pidfd` below 0 sends none. No answer counts as denied.
    MonitorAnswer request(MonitorRequestKind kind, pid_t pid, int pidfd) const;

    // The monitor process's pidfd (readable once it has ended), or -1.
    int monitorDescriptor() const noexcept { return monitor_.get(); }

    // Closes the channels, which ends the monitor, and reaps it within a bounded wait.
    void close() const;

private:
    // The descriptor stays open for the client's life, so close() may shut it down
    // while a request waits on it.
    struct Channel {
        explicit Channel(platform::UniqueFd socket) : fd(std::move(socket)) {}
        const platform::UniqueFd fd;
        mutable std::mutex lock;
        mutable bool gone = false;  // the monitor hung up or close() ran
        mutable std::uint32_t sequence = 0;
    };
    MonitorAnswer exchange(const Channel& channel, const MonitorRequest& request, int pidfd) const;
    // Ends the monitor's serving without waiting for it.
    void shutdownChannels() const;

    Channel checks_;
    Channel routes_;
    const platform::UniqueFd monitor_;
    const std::string hostRequirement_;
    const Timing timing_;
};

}  // namespace duskway
