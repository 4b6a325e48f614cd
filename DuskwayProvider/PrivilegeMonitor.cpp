/*
 * Carries yes-or-no requests from a client to a privileged monitor over two record channels, one
 * for peer checks and one for the DNS redirection, so that a slow check does not hold up a route
 * change. The monitor runs one loop per channel: receive a record, validate it, call the
 * operation, reply with the record's sequence number. An eventfd shared by the loops ends both
 * when either ends. The client stamps each request with a monotonic deadline that both sides test,
 * and takes everything but an explicit grant as a failure.
 */
#include "DuskwayProvider/PrivilegeMonitor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Process/ChildProcess.h"
#include "base/file_text.h"

namespace duskway {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long close() waits for the monitor to finish its own cleanup.
constexpr std::chrono::seconds monitorEndDeadline{5};

// A pidfd turns readable once its process has ended.
bool alive(int pidfd) {
    // The zero timeout makes this a look at the present moment. A poll error counts as ended, so
    // doubt never keeps a process alive here.
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// Whether `fd` is a pidfd of process `pid`: its link names a pidfd and the
// kernel's fdinfo of it gives that pid.
bool isPidfdOf(int fd, pid_t pid) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    // readlink adds no terminator, hence the view of n bytes. A longer target is cut at 64 bytes
    // and cannot match.
    if (n <= 0 || std::string_view(target.data(), static_cast<std::size_t>(n)) != "anon_inode:[pidfd]") return false;
    const std::string info = readFileText("/proc/self/fdinfo/" + std::to_string(fd));
    // The leading newline ties the match to the start of a line, so a longer field name ending the
    // same way is not taken for it.
    constexpr std::string_view label = "\nPid:\t";
    const auto at = info.find(label);
    if (at == std::string::npos) return false;
    const char* begin = info.data() + at + label.size();
    const char* end = info.data() + info.size();
    long value = 0;
    const auto parsed = std::from_chars(begin, end, value);
    // The number must be followed by a newline, so text cut off in the middle of a pid is not
    // accepted as a shorter pid. The kernel gives -1 for a process already reaped, which matches
    // no positive pid.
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
    // Not waiting here keeps the loop in its poll, where it also watches the stop descriptor.
    // Descriptors arrive close-on-exec, so a program started meanwhile does not inherit them.
    const ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        // An empty record marked truncated, with no descriptors, is the sign for "nothing read,
        // try again" that serveChannel looks for.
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
        // The header's length includes the header itself: for one descriptor CMSG_LEN(4) -
        // CMSG_LEN(0) is 4, and 4 / 4 gives a count of 1.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            record.descriptors.emplace_back(fd);
        }
    }
    // Copies only what came. A short record is refused later, but its sequence number, if whole,
    // still goes into the reply.
    std::memcpy(&record.request, bytes.data(), std::min(record.bytes, sizeof record.request));
    return record;
}

// Counts of refused peer checks by cause, written as one line at most per interval:
// an attack shows its scale, and costs the log nothing more.
class RefusalCounts {
public:
    explicit RefusalCounts(const MonitorClock& clock) : clock_(clock) {}

    void count(PeerVerdict verdict) {
        std::lock_guard guard(lock_);
        switch (verdict) {
            case PeerVerdict::satisfied: return;
            case PeerVerdict::requirement: ++requirement_; break;
            case PeerVerdict::executable: ++executable_; break;
            case PeerVerdict::loading: ++loading_; break;
        }
        writeIfDue();
    }
    void countExpired() {
        std::lock_guard guard(lock_);
        ++expired_;
        writeIfDue();
    }

private:
    // Call with lock_ held. No timer runs: the first refusal is written at once, later ones add up
    // in silence, and the first refusal after the interval writes the sum. Five refusals within
    // the interval and one after it give a single line counting six; without that sixth the five
    // stay unwritten.
    void writeIfDue() {
        const nanoseconds now = clock_();
        if (now < nextLine_) return;
        nextLine_ = now + PrivilegeMonitor::refusalLogInterval;
        log().log("Peer checks refused since the last line: {} executable owner, place, size, type or content, {} "
                  "environment or loaded code, {} deadline, {} requirement",
                  executable_, loading_, expired_, requirement_);
        executable_ = loading_ = expired_ = requirement_ = 0;
    }

    // Held by reference, so the clock must outlive the counts.
    const MonitorClock& clock_;
    std::mutex lock_;
    nanoseconds nextLine_{0};
    std::uint64_t executable_ = 0;
    std::uint64_t loading_ = 0;
    std::uint64_t expired_ = 0;
    std::uint64_t requirement_ = 0;
};

nanoseconds deadlineOf(const MonitorRequest& request) {
    return nanoseconds(static_cast<nanoseconds::rep>(request.deadline));
}

bool expired(const MonitorRequest& request, const MonitorClock& clock) { return clock() >= deadlineOf(request); }

// Answers a peer check. The record must name a positive pid and bring exactly one descriptor. The
// deadline is tested on both sides of the check: before it to save the work, after it because the
// check itself may take long.
MonitorAnswer checkAnswer(const ReceivedRecord& record, PrivilegedOperations& operations, const MonitorClock& clock,
                          RefusalCounts* counts) {
    const MonitorRequest& request = record.request;
    if (static_cast<MonitorRequestKind>(request.kind) != MonitorRequestKind::checkPeer || request.pid <= 0 ||
        record.descriptors.size() != 1) {
        return MonitorAnswer::refused;
    }
    const int pidfd = record.descriptors.front().get();
    // The operation looks the process up by pid but pins it by descriptor. Without this test a
    // pidfd of one process could be paired with the pid of another.
    if (!isPidfdOf(pidfd, request.pid)) return MonitorAnswer::refused;
    if (expired(request, clock)) {
        if (counts) counts->countExpired();
        return MonitorAnswer::expired;
    }
    const PeerVerdict verdict = operations.checkPeer(pidfd, request.pid);
    // The client has given the peer up: a late yes must not admit it later.
    if (expired(request, clock)) {
        if (counts) counts->countExpired();
        return MonitorAnswer::expired;
    }
    if (counts) counts->count(verdict);
    return verdict == PeerVerdict::satisfied ? MonitorAnswer::granted : MonitorAnswer::denied;
}

// Answers a route change. Such a request names no process, so a pid other than 0 or any descriptor
// gets it refused before the rules are touched.
MonitorAnswer routeAnswer(const ReceivedRecord& record, PrivilegedOperations& operations, const MonitorClock& clock) {
    const MonitorRequest& request = record.request;
    const auto kind = static_cast<MonitorRequestKind>(request.kind);
    if ((kind != MonitorRequestKind::routeOn && kind != MonitorRequestKind::routeOff) || request.pid != 0 ||
        !record.descriptors.empty()) {
        return MonitorAnswer::refused;
    }
    if (expired(request, clock)) return MonitorAnswer::expired;
    if (kind == MonitorRequestKind::routeOff) {
        // An off that finishes late is still answered by its result: a completed removal needs no
        // undoing, unlike a late on.
        return operations.routeOff() ? MonitorAnswer::granted : MonitorAnswer::denied;
    }
    const bool on = operations.routeOn();
    if (on && expired(request, clock)) {
        // Its client gave up on it, and so the machine's DNS must not go to the
        // listeners on its account.
        operations.routeOff();
        return MonitorAnswer::expired;
    }
    return on ? MonitorAnswer::granted : MonitorAnswer::denied;
}

MonitorAnswer answerRecord(const ReceivedRecord& record, MonitorRequestKind channelKind,
                           PrivilegedOperations& operations, const MonitorClock& clock, RefusalCounts* counts) {
    // The size must be exact, since the fields read from here on are meaningful only in a whole
    // request.
    if (record.truncated || record.bytes != sizeof(MonitorRequest)) return MonitorAnswer::refused;
    if (record.request.reserved != 0 || record.request.deadline == 0) return MonitorAnswer::refused;
    // The routes' loop passes routeOn for on and off alike. Each answer function tests the
    // request's own kind again, so a check sent on the routes' channel is refused, and so is a
    // route change sent on the checks' channel.
    return channelKind == MonitorRequestKind::checkPeer ? checkAnswer(record, operations, clock, counts)
                                                        : routeAnswer(record, operations, clock);
}

// Serves one channel until it closes, fails or `stop` turns readable; then makes
// `stop` readable for the other channel's loop.
void serveChannel(int channel, MonitorRequestKind channelKind, PrivilegedOperations& operations,
                  const MonitorClock& clock, RefusalCounts& counts, int stop) {
    for (;;) {
        std::array<pollfd, 2> entries{{{channel, POLLIN, 0}, {stop, POLLIN, 0}}};
        const int ready = ::poll(entries.data(), entries.size(), -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Stop is looked at before the channel, so a loop told to end does not begin another
        // request even when one is waiting.
        if ((entries[1].revents & POLLIN) != 0) break;
        if ((entries[0].revents & POLLIN) == 0) break;  // hung up or failed with nothing left to read
        auto record = receive(channel, (entries[0].revents & POLLHUP) != 0);
        if (!record) break;
        if (record->bytes == 0 && record->truncated && record->descriptors.empty()) continue;  // interrupted
        const MonitorAnswer answer = answerRecord(*record, channelKind, operations, clock, &counts);
        // A refusal does not end the loop: the client gets its answer and may go on with valid
        // requests.
        if (answer == MonitorAnswer::refused) log().error("Refused a request outside the monitor's set");
        // A record under four bytes has no whole sequence number and is answered with 0.
        const MonitorReply reply{record->bytes >= sizeof(std::uint32_t) ? record->request.sequence : 0,
                                 static_cast<std::uint32_t>(answer)};
        if (::send(channel, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
    }
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so once written it stays readable, and the other loop finds it
    // even if it is busy with an operation at this moment.
    [[maybe_unused]] const auto written = ::write(stop, &one, sizeof one);
}

}  // namespace

// CLOCK_MONOTONIC is common to the processes of a machine and does not jump when the wall clock is
// set. That is why a deadline computed by the client can be compared in the monitor.
std::chrono::nanoseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// Blocks until both channels are done: checks run on a thread of their own, routes on the calling
// thread. The operations object is therefore used from two threads at once. The join must stay
// before the return, because the thread refers to the counts, the stop descriptor and the
// arguments.
void PrivilegeMonitor::serve(const MonitorChannels& channels, PrivilegedOperations& operations,
                             const MonitorClock& clock) {
    const platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) {
        log().error("The monitor cannot serve: eventfd: {}", std::strerror(errno));
        return;
    }
    RefusalCounts counts(clock);
    std::thread checks([&] {
        serveChannel(channels.checks.get(), MonitorRequestKind::checkPeer, operations, clock, counts, stop.get());
    });
    serveChannel(channels.routes.get(), MonitorRequestKind::routeOn, operations, clock, counts, stop.get());
    checks.join();
}

// The lookups below go by pid, and a pid is not given to another process while its owner lives.
// Finding the pinned process alive both first and last therefore shows that every lookup in
// between met that same process. Failures that fit no narrower cause, an ended process among them,
// are reported as requirement.
PeerVerdict RootOperations::checkPeer(int pidfd, pid_t pid) {
    if (!alive(pidfd)) return PeerVerdict::requirement;
    // First, since it is the cheaper: a tampered process is refused before its
    // executable is read.
    if (!platform::checkPeerLoading(pid)) return PeerVerdict::loading;
    auto code = api_.codeCopyGuestWithPid(pid, platform::kSecCSDefaultFlags);
    auto compiled = api_.requirementCreateWithString(hostRequirement_, platform::kSecCSDefaultFlags);
    if (code.status != platform::errSecSuccess || !code.object || compiled.status != platform::errSecSuccess ||
        !compiled.object) {
        return PeerVerdict::requirement;
    }
    const platform::OSStatus status =
        api_.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get());
    // These two codes are told apart only for the verdict's cause; checkAnswer denies them like
    // any other failure.
    if (status == platform::statusCode(platform::CodeSigningStatus::codeReplaced) ||
        status == platform::statusCode(platform::CodeSigningStatus::unprotectedCode)) {
        return PeerVerdict::executable;
    }
    if (status != platform::errSecSuccess) return PeerVerdict::requirement;
    // The answer holds only for the process that was pinned.
    return alive(pidfd) ? PeerVerdict::satisfied : PeerVerdict::requirement;
}

// The cause is logged here because the answer sent to the client has no room for text.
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

PrivilegeMonitorClient::PrivilegeMonitorClient(MonitorChannels channels, platform::UniqueFd monitor,
                                               std::string hostRequirement, Timing timing)
    : checks_(std::move(channels.checks)),
      routes_(std::move(channels.routes)),
      monitor_(std::move(monitor)),
      hostRequirement_(std::move(hostRequirement)),
      timing_(timing) {}

// The request carries no requirement text, so a yes from the monitor speaks only for the host
// requirement. Any other text gets a no without asking, and so does a peer without a pidfd, which
// could not be pinned.
bool PrivilegeMonitorClient::satisfies(const platform::VerifiedPeer& peer,
                                       const platform::PeerRequirement& requirement) const {
    if (requirement.text != hostRequirement_ || !peer.pidfd) return false;
    return request(MonitorRequestKind::checkPeer, peer.pid, peer.pidfd.get()) == MonitorAnswer::granted;
}

namespace {

std::string_view routeFailure(MonitorAnswer answer) {
    switch (answer) {
        case MonitorAnswer::granted: break;
        case MonitorAnswer::denied: return "the privileged monitor could not change the rules";
        case MonitorAnswer::refused: return "the privileged monitor refused the request";
        case MonitorAnswer::expired: return "the privileged monitor did not answer in time";
    }
    return "";
}

}  // namespace

Expected<void, std::string> PrivilegeMonitorClient::routeOn() {
    // Pid 0 and descriptor -1 mean "none"; routeAnswer refuses a route change that brings either.
    const MonitorAnswer on = request(MonitorRequestKind::routeOn, 0, -1);
    if (on == MonitorAnswer::granted) return {};
    // Whatever the monitor did or is still doing with it, the table must not stay
    // behind a start that failed: the routes' thread takes this after it.
    if (auto off = routeOff(); !off) {
        log().error("After a failed route-on, the redirection could not be confirmed removed: {}", off.error());
    }
    // Reports why the route-on failed, even when the removal after it failed as well.
    return unexpected(std::string(routeFailure(on)));
}

Expected<void, std::string> PrivilegeMonitorClient::routeOff() {
    const MonitorAnswer off = request(MonitorRequestKind::routeOff, 0, -1);
    if (off == MonitorAnswer::granted) return {};
    if (off == MonitorAnswer::expired) {
        // The monitor cannot say within its bound whether the machine's DNS still goes
        // to the listeners: it is ended, and takes the redirection with it.
        log().error("The privileged monitor did not confirm the redirection removed in time; ending it");
        // Both channels go down, so later peer checks are denied too, not only route changes.
        shutdownChannels();
    }
    return unexpected(std::string(routeFailure(off)));
}

MonitorAnswer PrivilegeMonitorClient::request(MonitorRequestKind kind, pid_t pid, int pidfd) const {
    const bool check = kind == MonitorRequestKind::checkPeer;
    // The deadline runs from the call: time spent waiting for the channel counts.
    const nanoseconds deadline = monotonicNow() + (check ? timing_.check : timing_.route);
    // The first 0 is a placeholder: exchange() sets the sequence number once it holds the
    // channel's lock.
    const MonitorRequest request{0, static_cast<std::uint32_t>(kind), pid, 0,
                                 static_cast<std::uint64_t>(deadline.count())};
    return exchange(check ? checks_ : routes_, request, pidfd);
}

// Sends one request and waits for its reply, holding the channel's lock throughout, so a channel
// has one request in progress and callers queue behind it. Sequence numbers sort out leftovers: if
// request 7 ran out of time and its reply arrives while 8 is waiting, 7 differs from 8 and the
// wait goes on.
MonitorAnswer PrivilegeMonitorClient::exchange(const Channel& channel, const MonitorRequest& pending, int pidfd) const {
    std::lock_guard guard(channel.lock);
    if (!channel.fd || channel.gone) return MonitorAnswer::denied;
    MonitorRequest request = pending;
    request.sequence = ++channel.sequence;
    iovec vector{&request, sizeof request};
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
    // Waiting for the lock may have used up the time. Nothing has been sent yet, so the monitor
    // never hears of this request.
    if (monotonicNow() >= deadlineOf(request)) return MonitorAnswer::expired;
    // MSG_NOSIGNAL turns a closed far end into an error here instead of a SIGPIPE that could end
    // the process.
    if (::sendmsg(channel.fd.get(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return MonitorAnswer::denied;
    }
    // The monitor itself answers "expired" at the deadline, and the grace leaves time for that
    // answer to arrive. With a deadline 2000 ms away and a grace of 500 ms, the wait ends after
    // 2500 ms.
    const nanoseconds giveUp = deadlineOf(request) + timing_.grace;
    for (;;) {
        // Rounds down to whole milliseconds, so a rest of 0.4 ms counts as none. The cap on the
        // poll keeps the value within an int; a longer wait simply goes round the loop again.
        const auto left = duration_cast<milliseconds>(giveUp - monotonicNow()).count();
        if (left <= 0) return MonitorAnswer::expired;
        pollfd entry{channel.fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno != EINTR) return MonitorAnswer::denied;
        if (ready <= 0) continue;
        MonitorReply reply;
        const ssize_t n = ::recv(channel.fd.get(), &reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            channel.gone = true;  // the monitor is gone: every later request is a no
            return MonitorAnswer::denied;
        }
        // A late answer to a request that ran out of time is skipped.
        if (n != static_cast<ssize_t>(sizeof reply) || reply.sequence != request.sequence) continue;
        // A number outside the known answers matches no case and ends as denied.
        switch (static_cast<MonitorAnswer>(reply.answer)) {
            case MonitorAnswer::granted: return MonitorAnswer::granted;
            case MonitorAnswer::refused: return MonitorAnswer::refused;
            case MonitorAnswer::expired: return MonitorAnswer::expired;
            case MonitorAnswer::denied: break;
        }
        return MonitorAnswer::denied;
    }
}

// The channels must go down first: that is what makes the monitor's loops end, and waiting before
// it would only use up the deadline. Without a monitor descriptor there is nothing to wait for.
void PrivilegeMonitorClient::close() const {
    shutdownChannels();
    if (monitor_) platform::reapBefore(monitor_.get(), std::chrono::steady_clock::now() + monitorEndDeadline);
}

void PrivilegeMonitorClient::shutdownChannels() const {
    // Wakes a request waiting on either channel, which then finds the monitor gone;
    // the monitor sees both ends hang up.
    for (const Channel* channel : {&checks_, &routes_}) {
        // Shut down, not closed, and without the lock: a waiting request holds that lock and is
        // still polling this descriptor, whose number must not pass to another file under it.
        if (channel->fd) ::shutdown(channel->fd.get(), SHUT_RDWR);
    }
}

}  // namespace duskway
