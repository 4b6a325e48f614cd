/*
 * Runs a DNS query for a C caller on a detached thread and reports the result through a callback.
 * submit_to checks the input, takes a slot counted in ACTIVE and starts the thread. The thread
 * builds its own run time, performs the UDP or TCP exchange under a deadline fixed at submission,
 * calls back once and then returns the slot. A submission that is refused never calls back.
 */
#include "src/dns_probe.h"

#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TcpStream.h"
#include "base/thread_name.h"
#include "src/transport.h"
#include "src/wire.h"

namespace duskway::dns_probe {
namespace rt = platform::rt;

// Counts the taken slots: raised in takeSlot, lowered by the probe's thread after its callback, or
// by submit_to when the thread cannot start.
std::atomic<std::uint32_t> ACTIVE{0};

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMinQuery = platform::dns::kHeaderLength;
constexpr std::size_t kMaxQuery = platform::dns::kMaxMessageLength;
// Whatever is left on the run time after the exchange is only unwinding.
constexpr auto kShutdownLimit = std::chrono::milliseconds(100);

struct Outcome {
    // Failure is the starting value, so a run that yields no result reports RuntimeFailure.
    Status status = Status::RuntimeFailure;
    Bytes answer;
};

Outcome failed(Status status) { return Outcome{status, {}}; }

Outcome fromResult(error::Result<Bytes> result) {
    if (!result) return failed(error_status(result.error()));
    return Outcome{Status::Answered, std::move(result).value()};
}

// Everything one accepted probe owns, handed to its thread.
struct Probe {
    // A copy, so the caller's buffer is not needed once submit_to returns.
    Bytes query;
    std::uint32_t transport = DUSKWAY_DNS_PROBE_UDP;
    net::SocketAddress upstream;
    // A point in time, not a span: thread start and run time setup use up part of the budget.
    rt::Deadline deadline;
    std::uintptr_t context = 0;
    duskway_probe_query_callback callback = nullptr;
};

asio::awaitable<Outcome> overTcp(const Probe& probe, const wire::Query& query) {
    // The connect has no limit of its own: only the probe's deadline bounds it.
    auto connected =
        co_await rt::withDeadline(rt::TcpStream::connect(transport::tcp_endpoint(probe.upstream)), probe.deadline);
    // Two layers of result: an empty outer one means the deadline passed, an inner error means the
    // connect itself failed.
    if (!connected) co_return failed(Status::TimedOut);
    if (!*connected) co_return failed(Status::IoFailure);
    co_return fromResult(co_await wire::tcp(std::move(**connected), probe.query, query, probe.deadline));
}

asio::awaitable<Outcome> exchangeSteps(const Probe& probe) {
    // submit_to used this call only as a check. It is repeated here because the exchange needs the
    // parsed query and Probe carries only the bytes.
    auto query = wire::validate_query(probe.query);
    if (!query) co_return failed(Status::Invalid);
    // The query is passed by reference; it lives in this coroutine's frame, which stays suspended
    // until the exchange ends.
    if (probe.transport == DUSKWAY_DNS_PROBE_TCP) co_return co_await overTcp(probe, *query);
    co_return fromResult(co_await wire::udp(probe.upstream, probe.query, *query, probe.deadline));
}

asio::awaitable<Outcome> exchange(const Probe& probe) {
    // The steps receive the same deadline; this outer limit covers them as a whole.
    auto outcome = co_await rt::withDeadline(exchangeSteps(probe), probe.deadline);
    if (!outcome) co_return failed(Status::TimedOut);
    co_return std::move(*outcome);
}

Outcome runExchange(const Probe& probe) {
    // Declared outside the try block so that it can still be shut down after a failed exchange.
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (...) {
        return failed(Status::RuntimeFailure);
    }
    Outcome outcome;
    try {
        auto result = runtime->blockOn(exchange(probe));
        if (result) outcome = std::move(*result);
    } catch (...) {
        outcome = failed(Status::RuntimeFailure);
    }
    runtime->shutdown(kShutdownLimit);
    return outcome;
}

void submit_owned(std::unique_ptr<Probe> probe) noexcept {
    setCurrentThreadName("duskway-dns-probe");
    Outcome outcome = runExchange(*probe);
    if (outcome.status == Status::Answered) {
        // The answer pointer is valid only during the call, since the buffer is freed right after
        // it. The callback runs on this thread and must not throw: the function is noexcept.
        probe->callback(probe->context, code(Status::Answered), outcome.answer.data(), outcome.answer.size());
    } else {
        probe->callback(probe->context, code(outcome.status), nullptr, 0);
    }
    outcome.answer = Bytes();
    // The slot comes back only after the callback returns, so a slow callback keeps it taken, and
    // a submission made inside the callback still counts this probe.
    ACTIVE.fetch_sub(1, std::memory_order_acq_rel);
    probe.reset();
}

bool takeSlot() {
    auto current = ACTIVE.load(std::memory_order_acquire);
    while (current < kMaxActive) {
        // A failed exchange reloads current and the limit is tested again. When two callers race
        // for the last slot, one wins and the other sees the raised count and gets false.
        if (ACTIVE.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

}  // namespace

net::SocketAddress public_resolver() noexcept { return {net::IpAddress::v4({9, 9, 9, 9}), 53}; }

Status error_status(const error::Error& error) noexcept {
    switch (error.kind()) {
        case error::Error::Kind::Io: return Status::IoFailure;
        case error::Error::Kind::Timeout: return Status::TimedOut;
        default: return Status::OtherFailure;
    }
}

Status submit_to(net::SocketAddress upstream, std::chrono::nanoseconds budget, const std::uint8_t* wire,
                 std::size_t wire_len, std::uint32_t transport, std::uintptr_t context,
                 duskway_probe_query_callback callback) noexcept {
    // Taken first, so checking and copying the query count against the budget too.
    const auto deadline = rt::Clock::now() + budget;
    if (wire == nullptr || callback == nullptr || wire_len < kMinQuery || wire_len > kMaxQuery) return Status::Invalid;
    if (transport != DUSKWAY_DNS_PROBE_UDP && transport != DUSKWAY_DNS_PROBE_TCP) return Status::Invalid;
    try {
        auto probe = std::make_unique<Probe>(
            Probe{Bytes(wire, wire + wire_len), transport, upstream, deadline, context, callback});
        // Checked before a slot is taken, so a malformed query gives Invalid even when all slots
        // are busy.
        if (!wire::validate_query(probe->query)) return Status::Invalid;
        if (!takeSlot()) return Status::Busy;
        try {
            std::thread(submit_owned, std::move(probe)).detach();
        } catch (...) {
            // No thread started, so nothing else would return the slot.
            ACTIVE.fetch_sub(1, std::memory_order_acq_rel);
            return Status::RuntimeFailure;
        }
        // Here this status means only that the probe was accepted. The outcome goes to the
        // callback, which may run before this function returns.
        return Status::Answered;
    } catch (...) {
        // The copy could not be made.
        return Status::RuntimeFailure;
    }
}

}  // namespace duskway::dns_probe

extern "C" int32_t duskway_dns_probe_submit(const uint8_t* wire, size_t wire_len, uint32_t transport, uintptr_t context,
                                            duskway_probe_query_callback callback) {
    using namespace duskway::dns_probe;
    return static_cast<int32_t>(
        code(submit_to(public_resolver(), kBudget, wire, wire_len, transport, context, callback)));
}
