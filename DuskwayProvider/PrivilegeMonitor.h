#pragma once
// The extension's privileged monitor and the extension's side of it. Started as
// root, the extension splits (PrivilegeSplit): a small monitor process keeps root
// only to answer a fixed set of requests over a socket pair, and the extension
// proper runs as its own user. The requests: check a status peer, send the
// machine's DNS to the extension's listeners ("route on") and stop doing so
// ("route off"). The channel carries fixed-size records only:
//
//   request  { sequence u32, kind u32, pid i32, reserved u32 }  (+ one pidfd for checkPeer)
//   reply    { sequence u32, answer u32 }
//
// The monitor parses nothing else: a record of another size, an unknown kind, a
// field out of range, descriptors where none belong or missing where one does, all
// get the answer `refused` and nothing is done. It ends when the extension's end of
// the channel closes, and the machine's DNS is then no longer redirected.
//
// Threads: PrivilegeMonitor::serve runs the monitor's one thread. The client may be
// called from any thread; requests are sent one at a time, each with a deadline.

#include <chrono>
#include <cstdint>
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
};

struct MonitorRequest {
    std::uint32_t sequence = 0;
    std::uint32_t kind = 0;
    std::int32_t pid = 0;
    std::uint32_t reserved = 0;
};

struct MonitorReply {
    std::uint32_t sequence = 0;
    std::uint32_t answer = 0;
};

// What the monitor does with root's rights, one call per request of the set.
class PrivilegedOperations {
public:
    virtual ~PrivilegedOperations() = default;
    // `pidfd` is a pidfd the monitor has confirmed names `pid`.
    virtual bool checkPeer(int pidfd, pid_t pid) = 0;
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

class PrivilegeMonitor {
public:
    // The largest record read: one byte beyond a request, so a longer one shows.
    static constexpr std::size_t receiveBytes = sizeof(MonitorRequest) + 1;
    // Descriptors taken with one record; more are cut (and the record refused).
    static constexpr int receiveDescriptors = 2;

    // Answers requests on `channel` until the other end closes it.
    static void serve(const platform::UniqueFd& channel, PrivilegedOperations& operations);

    // The answer to one record; only a request of the set reaches `operations`.
    static MonitorAnswer answer(const ReceivedRecord& record, PrivilegedOperations& operations);
};

// What the monitor does as root: a peer's running executable checked against the
// host requirement, and the machine's DNS redirected through `redirect`.
class RootOperations final : public PrivilegedOperations {
public:
    RootOperations(std::string hostRequirement, const platform::CodeSigningApi& api, DNSRedirectTable redirect)
        : hostRequirement_(std::move(hostRequirement)), api_(api), redirect_(redirect) {}
    bool checkPeer(int pidfd, pid_t pid) override;
    bool routeOn() override;
    bool routeOff() override;

private:
    const std::string hostRequirement_;
    const platform::CodeSigningApi& api_;
    const DNSRedirectTable redirect_;
};

// The extension's end of the channel. Every failure (a closed channel, no answer in
// time) counts as a no: peers are refused rather than admitted unchecked.
class PrivilegeMonitorClient final : public platform::PeerCodeCheck, public platform::DNSProxyRouting {
public:
    static constexpr std::chrono::seconds answerDeadline{10};

    // `monitor` is the monitor process's pidfd (or none); `hostRequirement` is the
    // one requirement the monitor checks peers against.
    PrivilegeMonitorClient(platform::UniqueFd channel, platform::UniqueFd monitor, std::string hostRequirement);

    bool satisfies(const platform::VerifiedPeer& peer, const platform::PeerRequirement& requirement) const override;
    Expected<void, std::string> routeOn() override;
    Expected<void, std::string> routeOff() override;

    // Sends one request and waits for its answer; `pidfd` below 0 sends none.
    MonitorAnswer request(MonitorRequestKind kind, pid_t pid, int pidfd) const;

    // Closes the channel, which ends the monitor, and reaps it within a bounded wait.
    void close() const;

private:
    mutable std::mutex lock_;
    mutable platform::UniqueFd channel_;
    mutable std::uint32_t sequence_ = 0;
    const platform::UniqueFd monitor_;
    const std::string hostRequirement_;
};

}  // namespace duskway
