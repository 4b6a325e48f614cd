#include "DuskwayProvider/PrivilegeMonitor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Tor/ChildProcess.h"
#include "base/file_text.h"

namespace duskway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int pollRoundMs = 1000;
// How long close() waits for the monitor to finish its own cleanup.
constexpr std::chrono::seconds monitorEndDeadline{5};

// A pidfd turns readable once its process has ended.
bool alive(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// Whether `fd` is a pidfd of process `pid`: its link names a pidfd and the
// kernel's fdinfo of it gives that pid.
bool isPidfdOf(int fd, pid_t pid) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    if (n <= 0 || std::string_view(target.data(), static_cast<std::size_t>(n)) != "anon_inode:[pidfd]") return false;
    const std::string info = readFileText("/proc/self/fdinfo/" + std::to_string(fd));
    constexpr std::string_view label = "\nPid:\t";
    const auto at = info.find(label);
    if (at == std::string::npos) return false;
    const char* begin = info.data() + at + label.size();
    const char* end = info.data() + info.size();
    long value = 0;
    const auto parsed = std::from_chars(begin, end, value);
    return parsed.ec == std::errc() && parsed.ptr != end && *parsed.ptr == '\n' && value == pid;
}

const platform::Logger& log() {
    static const platform::Logger logger("io.ombrix.duskway", "PrivilegeMonitor");
    return logger;
}

// Reads one record; nothing when the channel has closed or failed.
std::optional<ReceivedRecord> receive(int channel, bool hungUp) {
    std::array<std::uint8_t, PrivilegeMonitor::receiveBytes> bytes{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * PrivilegeMonitor::receiveDescriptors)> control{};
    iovec vector{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return ReceivedRecord{0, true, {}, {}};
        return std::nullopt;
    }
    // A sequenced-packet socket reads 0 both for an empty record and at the end.
    if (n == 0 && hungUp && message.msg_controllen == 0) return std::nullopt;

    ReceivedRecord record;
    record.bytes = static_cast<std::size_t>(n);
    record.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            record.truncated = true;  // only descriptors may come along
            continue;
        }
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            record.descriptors.emplace_back(fd);
        }
    }
    std::memcpy(&record.request, bytes.data(), std::min(record.bytes, sizeof record.request));
    return record;
}

}  // namespace

MonitorAnswer PrivilegeMonitor::answer(const ReceivedRecord& record, PrivilegedOperations& operations) {
    if (record.truncated || record.bytes != sizeof(MonitorRequest)) return MonitorAnswer::refused;
    const MonitorRequest& request = record.request;
    if (request.reserved != 0) return MonitorAnswer::refused;
    switch (static_cast<MonitorRequestKind>(request.kind)) {
        case MonitorRequestKind::checkPeer: {
            if (request.pid <= 0 || record.descriptors.size() != 1) return MonitorAnswer::refused;
            const int pidfd = record.descriptors.front().get();
            if (!isPidfdOf(pidfd, request.pid)) return MonitorAnswer::refused;
            return operations.checkPeer(pidfd, request.pid) ? MonitorAnswer::granted : MonitorAnswer::denied;
        }
        case MonitorRequestKind::routeOn:
        case MonitorRequestKind::routeOff: {
            if (request.pid != 0 || !record.descriptors.empty()) return MonitorAnswer::refused;
            const bool on = static_cast<MonitorRequestKind>(request.kind) == MonitorRequestKind::routeOn;
            return (on ? operations.routeOn() : operations.routeOff()) ? MonitorAnswer::granted : MonitorAnswer::denied;
        }
    }
    return MonitorAnswer::refused;
}

void PrivilegeMonitor::serve(const platform::UniqueFd& channel, PrivilegedOperations& operations) {
    for (;;) {
        pollfd entry{channel.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, pollRoundMs);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if ((entry.revents & POLLIN) == 0) return;  // hung up or failed with nothing left to read
        auto record = receive(channel.get(), (entry.revents & POLLHUP) != 0);
        if (!record) return;
        if (record->bytes == 0 && record->truncated && record->descriptors.empty()) continue;  // interrupted
        const MonitorAnswer answer = PrivilegeMonitor::answer(*record, operations);
        if (answer == MonitorAnswer::refused) log().error("Refused a request outside the monitor's set");
        const MonitorReply reply{record->bytes >= sizeof(std::uint32_t) ? record->request.sequence : 0,
                                 static_cast<std::uint32_t>(answer)};
        if (::send(channel.get(), &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) return;
    }
}

bool RootOperations::checkPeer(int pidfd, pid_t pid) {
    if (!alive(pidfd)) return false;
    auto code = api_.codeCopyGuestWithPid(pid, platform::kSecCSDefaultFlags);
    auto compiled = api_.requirementCreateWithString(hostRequirement_, platform::kSecCSDefaultFlags);
    const bool satisfied = code.status == platform::errSecSuccess && code.object &&
                           compiled.status == platform::errSecSuccess && compiled.object &&
                           api_.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get()) ==
                               platform::errSecSuccess;
    // The answer holds only for the process that was pinned.
    return satisfied && alive(pidfd);
}

bool RootOperations::routeOn() {
    auto installed = redirect_.install();
    if (!installed) log().error("The DNS redirection could not be installed: {}", installed.error());
    return installed.has_value();
}

bool RootOperations::routeOff() {
    auto removed = redirect_.remove();
    if (!removed) log().error("The DNS redirection could not be removed: {}", removed.error());
    return removed.has_value();
}

PrivilegeMonitorClient::PrivilegeMonitorClient(platform::UniqueFd channel, platform::UniqueFd monitor,
                                               std::string hostRequirement)
    : channel_(std::move(channel)), monitor_(std::move(monitor)), hostRequirement_(std::move(hostRequirement)) {}

bool PrivilegeMonitorClient::satisfies(const platform::VerifiedPeer& peer,
                                       const platform::PeerRequirement& requirement) const {
    if (requirement.text != hostRequirement_ || !peer.pidfd) return false;
    return request(MonitorRequestKind::checkPeer, peer.pid, peer.pidfd.get()) == MonitorAnswer::granted;
}

namespace {

Expected<void, std::string> routed(MonitorAnswer answer) {
    switch (answer) {
        case MonitorAnswer::granted: return {};
        case MonitorAnswer::denied: return unexpected(std::string("the privileged monitor could not change the rules"));
        case MonitorAnswer::refused: break;
    }
    return unexpected(std::string("the privileged monitor refused the request"));
}

}  // namespace

Expected<void, std::string> PrivilegeMonitorClient::routeOn() {
    return routed(request(MonitorRequestKind::routeOn, 0, -1));
}

Expected<void, std::string> PrivilegeMonitorClient::routeOff() {
    return routed(request(MonitorRequestKind::routeOff, 0, -1));
}

MonitorAnswer PrivilegeMonitorClient::request(MonitorRequestKind kind, pid_t pid, int pidfd) const {
    std::lock_guard guard(lock_);
    if (!channel_) return MonitorAnswer::denied;
    const MonitorRequest request{++sequence_, static_cast<std::uint32_t>(kind), pid, 0};
    iovec vector{const_cast<MonitorRequest*>(&request), sizeof request};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (pidfd >= 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
    }
    if (::sendmsg(channel_.get(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return MonitorAnswer::denied;
    }
    const auto deadline = Clock::now() + answerDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return MonitorAnswer::denied;
        pollfd entry{channel_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return MonitorAnswer::denied;
        if (ready <= 0) continue;
        MonitorReply reply;
        const ssize_t n = ::recv(channel_.get(), &reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            channel_ = platform::UniqueFd();  // the monitor is gone: every later request is a no
            return MonitorAnswer::denied;
        }
        // A late answer to a request that ran out of time is skipped.
        if (n != static_cast<ssize_t>(sizeof reply) || reply.sequence != request.sequence) continue;
        switch (static_cast<MonitorAnswer>(reply.answer)) {
            case MonitorAnswer::granted: return MonitorAnswer::granted;
            case MonitorAnswer::refused: return MonitorAnswer::refused;
            case MonitorAnswer::denied: break;
        }
        return MonitorAnswer::denied;
    }
}

void PrivilegeMonitorClient::close() const {
    std::lock_guard guard(lock_);
    channel_ = platform::UniqueFd();
    if (monitor_) torclient::reapBefore(monitor_.get(), Clock::now() + monitorEndDeadline);
}

}  // namespace duskway
