/*
 * Takes DNS queries from UDP and TCP flows, admits them under shared budgets, hands them to the
 * runtime owner and writes the answers back in the order each flow asked. Input waits in one line
 * of flows; an admitted query becomes a job, which goes from submit to result, writeNext and
 * writeCompleted and is then released, letting the next input in. Flows, jobs and counters are
 * touched only on one queue: operations enter it through a common wrapper, and runtime and
 * transport completions are queued to it with a weak reference. Closing a flow does not free jobs
 * that the runtime or a transport still has to report on.
 */
#include "DuskwayProvider/ProviderFlowCoordinator.h"

#include <cmath>
#include <deque>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "DuskwayProvider/DNSTCPFramer.h"
#include "DuskwayProvider/ProviderFlowEndLog.h"
#include "DuskwayProvider/ProviderRuntimeOwner.h"
#include "DuskwayProvider/QueryStatisticsWindow.h"
#include "DuskwayProvider/UDPAnswerLimit.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/Uptime.h"
#include "base/once.h"
#include "base/precondition.h"
#include "src/duskway.h"

namespace duskway {
namespace {

// Zero is excluded and longestTimeout itself is allowed; NaN and the infinities fail.
bool validTimeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= ProviderFlowCoordinator::longestTimeout;
}

// A broken precondition is a programming fault: logs `what` and stops the process.
[[noreturn]] void preconditionFailed(const char* what) { preconditionFailure("ProviderFlowCoordinator", what); }

// The coordinator make() gives; each operation keeps the interface's contract.
class ProductionFlowCoordinator final : public ProviderFlowCoordinator,
                                        public std::enable_shared_from_this<ProductionFlowCoordinator> {
public:
    ProductionFlowCoordinator(std::shared_ptr<ProviderRuntimeOwner> runtime, Limits limits,
                              std::shared_ptr<platform::DispatchQueue> queue, std::function<double()> clock);

    std::optional<FlowID> open(std::shared_ptr<ProviderFlowTransport> transport, Kind kind) override;
    Admission receiveUDP(const FlowID& flow, std::vector<Datagram> datagrams) override;
    Admission receiveTCP(const FlowID& flow, std::span<const std::uint8_t> bytes) override;
    Admission endTCPInput(const FlowID& flow) override;
    void close(const FlowID& flow) override;
    bool contains(const FlowID& flow) override;
    void tick() override;
    std::int32_t shutdown(std::function<void()> completion) override;
    Snapshot snapshot() override;
    bool hasFailed() override;
    std::optional<ProviderQueryStatistics> queryStatistics() override;
    std::optional<ProviderResponseGate::TransitionToken> requestTransition() override;
    std::optional<ProviderResponseGate::TransitionToken> takeAcknowledgement() override;

private:
    using JobID = std::uint64_t;
    using Terminal = QueryStatisticsWindow::Terminal;
    using EndReason = ProviderFlowEndLog::Reason;

    // State of one open flow, keyed by its FlowID in flows_. Closing moves it out of the map, so a
    // late callback must look its flow up and expect to find nothing.
    struct Flow {
        Flow(std::shared_ptr<ProviderFlowTransport> flowTransport, Kind flowKind, DNSTCPFramer flowFramer)
            : transport(std::move(flowTransport)), kind(flowKind), framer(std::move(flowFramer)) {}

        std::shared_ptr<ProviderFlowTransport> transport;
        Kind kind;
        // UDP flows carry one too; only receiveTCP ever appends to it, so theirs stays empty.
        DNSTCPFramer framer;
        // Admitted jobs that are not yet released, oldest first. Only the front one may be
        // written, which keeps answers in query order.
        std::vector<JobID> order;
        // Set when writeNext hands an answer to the transport and cleared by a successful
        // completion, so a flow has at most one write outstanding. A failed write closes the flow
        // instead.
        bool writing = false;
        double openedAt = 0;
        // Moved on by input from the client, never by an answer being written; tick measures
        // idleTimeout from it.
        double activityAt = 0;
        // In waiting_: it has input that waits for its turn.
        bool waiting = false;
        // UDP: the batch its transport holds back, as (datagrams, bytes).
        std::optional<std::pair<std::size_t, std::size_t>> heldBatch;
        // UDP: the transport has been asked to offer its batch again.
        bool offerAgain = false;
        // TCP: no more input will come.
        bool inputEnded = false;
    };

    // Whose turn the walk over the waiting flows reached.
    enum class Turn { nobody, caller };

    // One admitted query. It counts against the budgets for as long as it is in jobs_, which can
    // be longer than its flow is open.
    struct Job {
        FlowID flow;
        std::optional<Endpoint> endpoint;
        // UDP: the payload size the query's EDNS record announced.
        std::optional<std::uint16_t> clientPayload;
        // The gate's token at submission. An answer that comes back under a different token is
        // dropped by result.
        ProviderResponseGate::ResultToken generation;
        std::size_t queryBytes = 0;
        // Present while the runtime still owes a completion. It decides whether closing the flow
        // cancels the job or releases it at once.
        std::optional<std::uintptr_t> runtimeToken;
        // An answer waiting for its turn; answers may arrive in any order, but only the flow's
        // front job is written.
        std::optional<Bytes> response;
        // Present once a write has begun. From then on only writeCompleted releases the job;
        // closing, query deadlines and runtimeStopped pass it over.
        std::optional<ProviderResponseGate::WriteTicket> ticket;
        double admittedAt = 0;
        std::optional<double> writeAt;
        // Handed to the statistics window with each finish, because a job can be finished more
        // than once: cancelled when its flow closes, then again when its late result arrives.
        bool statisticsFinished = false;
    };

    template <typename Body>
    auto owned(Body body);

    Flow* registered(const FlowID& id);
    bool capacity(std::size_t requests, std::size_t bytes) const;
    bool submit(const FlowID& flow, std::span<const std::uint8_t> wire, std::optional<Endpoint> endpoint,
                std::optional<std::uint16_t> clientPayload);
    void pumpTCP(const FlowID& flow);
    void pumpAll();
    Turn admitWaiting(const std::optional<FlowID>& caller);
    void wait(const FlowID& id, Flow& flow);
    void closeFinishedInputs();
    void release(JobID id);
    // `reason` is the rule that closed the flow; none once its work is done.
    void closeOwned(const FlowID& flow, std::optional<EndReason> reason);
    void closeAll(EndReason reason);
    std::size_t unanswered(const Flow& flow) const;
    bool fitForUDP(JobID head, Job& job, Bytes& payload);
    void finish(Job& job, Terminal outcome);

    void result(JobID id, ProviderRuntimeOwner::Result outcome);
    void writeNext(const FlowID& flow);
    void writeCompleted(JobID id, const ProviderResponseGate::WriteTicket& ticket, bool success, const FlowID& flow);

    void failSession();
    void runtimeStopped(const std::function<void()>& completion);

    const std::shared_ptr<ProviderRuntimeOwner> runtime_;
    const Limits limits_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    ProviderResponseGate gate_;
    std::unordered_map<FlowID, Flow, FlowIDHash> flows_;
    // Flows whose input waits for its turn, in the order they began to wait.
    std::deque<FlowID> waiting_;
    // Ordered by admission, so that sweeps run oldest first.
    std::map<JobID, Job> jobs_;
    // Only grows, so the key order of jobs_ is the order of admission, and a late completion
    // cannot hit a newer job.
    JobID nextJob_ = 1;
    // Sum of queryBytes over jobs_. Only submit adds to it and only release subtracts, so both
    // must treat the same job alike.
    std::size_t pendingBytes_ = 0;
    // Set by failSession and shutdown and never cleared; new input is refused from then on.
    bool stopped_ = false;
    bool shutdownAccepted_ = false;
    // Turns away a second shutdown that arrives while the first is still closing transports or
    // calling the runtime.
    bool shutdownInProgress_ = false;
    // Must stay declared before lastNow_ and statistics_: members are initialised in this order,
    // and each of those two needs the one before it.
    const std::function<double()> clock_;
    double lastNow_;
    QueryStatisticsWindow statistics_;
    ProviderFlowEndLog endLog_;
};

}  // namespace

bool ProviderFlowCoordinator::Limits::isValid() const noexcept {
    // Room for one smallest query, and for one smallest message behind its prefix.
    constexpr int smallestQuery = static_cast<int>(limits::dnsHeaderBytes);
    // Two more bytes for the length prefix of DNS over TCP: with a 12-byte header, 14.
    constexpr int smallestFramed = smallestQuery + 2;
    // The lower bounds also matter for the later casts to size_t, where a negative limit would
    // become a huge one. One full reservation in responseAndWriteBytes is the least that lets
    // capacity admit a single query.
    return flows >= 1 && perFlowRequests >= 1 && requests >= 1 && pendingBytes >= smallestQuery &&
           responseAndWriteBytes >= reservedBytesPerRequest && tcpBufferedBytes >= smallestFramed &&
           readChunkBytes >= 1 && udpBatchCount >= 1 && validTimeout(queryTimeout) && validTimeout(writeTimeout) &&
           validTimeout(idleTimeout) && validTimeout(lifetime);
}

// A missing queue or clock gets a default, while a missing runtime or bad limits stop the process.
// The object must be owned by a shared_ptr: the callbacks use weak_from_this, which would
// otherwise be empty and drop every completion.
std::shared_ptr<ProviderFlowCoordinator> ProviderFlowCoordinator::make(std::shared_ptr<ProviderRuntimeOwner> runtime,
                                                                       Limits limits,
                                                                       std::shared_ptr<platform::DispatchQueue> queue,
                                                                       std::function<double()> clock) {
    if (!runtime) preconditionFailed("a flow coordinator needs a runtime owner");
    if (!limits.isValid()) preconditionFailed("flow coordinator limits out of range");
    if (!queue) queue = std::make_shared<platform::DispatchSerialQueue>("duskway.flow-coordinator");
    if (!clock) clock = [] { return platform::uptimeSeconds(); };
    return std::make_shared<ProductionFlowCoordinator>(std::move(runtime), limits, std::move(queue), std::move(clock));
}

ProductionFlowCoordinator::ProductionFlowCoordinator(std::shared_ptr<ProviderRuntimeOwner> runtime, Limits limits,
                                                     std::shared_ptr<platform::DispatchQueue> queue,
                                                     std::function<double()> clock)
    : runtime_(std::move(runtime)),
      limits_(limits),
      queue_(std::move(queue)),
      gate_(limits.requests),
      clock_(std::move(clock)),
      lastNow_(clock_()),
      statistics_(lastNow_) {
    // Only this first reading stops the process. A bad later one is caught by tick, which fails
    // the session instead.
    if (!std::isfinite(lastNow_) || lastNow_ < 0) preconditionFailed("first clock reading not finite or negative");
}

// Runs the body on queue_ and returns its result, so the state needs no lock and bodies may
// capture the caller's arguments by reference. Private helpers do not switch queues; they expect
// to be called from there already.
template <typename Body>
auto ProductionFlowCoordinator::owned(Body body) {
    return platform::runOnQueue(*queue_, body);
}

// The pointer survives insertions into flows_ but not the removal of this flow. Look it up again
// after any call that may close the flow, such as submit or pumpAll.
ProductionFlowCoordinator::Flow* ProductionFlowCoordinator::registered(const FlowID& id) {
    auto found = flows_.find(id);
    return found == flows_.end() ? nullptr : &found->second;
}

// ---- flows, admission and submission ----

auto ProductionFlowCoordinator::open(std::shared_ptr<ProviderFlowTransport> transport, Kind kind)
    -> std::optional<FlowID> {
    return owned([&]() -> std::optional<FlowID> {
        // Without a result token submit could not stamp a query with its generation, so no flow
        // opens either.
        if (stopped_ || !gate_.resultToken()) return std::nullopt;
        if (flows_.size() >= static_cast<std::size_t>(limits_.flows)) return std::nullopt;
        if (!transport) preconditionFailed("a flow needs a transport");
        auto framer = DNSTCPFramer::make(maximumQueryBytes, static_cast<std::size_t>(limits_.tcpBufferedBytes));
        if (!framer) preconditionFailed("no framer for valid limits");
        // An id already in use is replaced before the emplace, which would otherwise return the
        // existing flow and drop the new transport.
        FlowID id;
        while (flows_.count(id) > 0) id = FlowID{};
        auto& flow = flows_.emplace(id, Flow{std::move(transport), kind, std::move(*framer)}).first->second;
        flow.openedAt = clock_();
        flow.activityAt = clock_();
        return id;
    });
}

// Tests the three shared limits: job count, query bytes and answer space. Answer space is charged
// at a fixed reservedBytesPerRequest per job, whatever the real size; a budget of two and a half
// reservations admits two jobs. The subtraction cannot wrap, since queries are only submitted
// after passing here and pendingBytes_ therefore stays within its limit.
bool ProductionFlowCoordinator::capacity(std::size_t requests, std::size_t bytes) const {
    const auto held = jobs_.size();
    const auto byBudget = static_cast<std::size_t>(limits_.responseAndWriteBytes / reservedBytesPerRequest);
    return static_cast<std::size_t>(limits_.requests) >= held + requests &&
           static_cast<std::size_t>(limits_.pendingBytes) - pendingBytes_ >= bytes && byBudget >= held + requests;
}

// Takes a batch whole or not at all, unless the runtime refuses a query midway, which closes the
// flow. On busy nothing is kept but the batch's count and size, so the caller must hold the
// datagrams and offer them again.
auto ProductionFlowCoordinator::receiveUDP(const FlowID& id, std::vector<Datagram> datagrams) -> Admission {
    return owned([&]() -> Admission {
        if (stopped_ || !gate_.resultToken()) return Admission::closed;
        auto* flow = registered(id);
        if (!flow || flow->kind != Kind::udp) return Admission::closed;
        if (datagrams.empty() || datagrams.size() > static_cast<std::size_t>(limits_.udpBatchCount)) {
            return Admission::invalid;
        }
        std::size_t bytes = 0;
        // All datagrams are checked before any state changes, so one of a wrong size turns the
        // batch away and leaves the flow as it was.
        for (const auto& datagram : datagrams) {
            if (datagram.wire.size() < minimumQueryBytes || datagram.wire.size() > maximumQueryBytes) {
                return Admission::invalid;
            }
            bytes += datagram.wire.size();
        }
        flow->activityAt = clock_();
        // The batch waits its turn behind the input of flows that began to wait before it.
        flow->heldBatch = std::make_pair(datagrams.size(), bytes);
        // Does nothing for a flow already in line, so a batch offered again keeps its place.
        wait(id, *flow);
        if (admitWaiting(id) != Turn::caller) return Admission::busy;
        for (auto& datagram : datagrams) {
            // A refusal has closed the flow and cancelled the datagrams admitted before it.
            const auto clientPayload = udp_answer::clientPayloadSize(datagram.wire);
            if (!submit(id, datagram.wire, std::move(datagram.endpoint), clientPayload)) {
                pumpAll();
                return Admission::closed;
            }
        }
        // What the batch left of the budgets goes to those behind it.
        pumpAll();
        return Admission::accepted;
    });
}

auto ProductionFlowCoordinator::receiveTCP(const FlowID& id, std::span<const std::uint8_t> bytes) -> Admission {
    return owned([&]() -> Admission {
        if (stopped_ || !gate_.resultToken()) return Admission::closed;
        auto* flow = registered(id);
        if (!flow || flow->kind != Kind::tcp) return Admission::closed;
        if (bytes.empty() || bytes.size() > static_cast<std::size_t>(limits_.readChunkBytes)) {
            return Admission::invalid;
        }
        // Checked before append, so that lack of room leaves the flow open and the bytes with the
        // caller. With a limit of 1000 and 900 retained, 100 bytes go in and 101 are busy.
        if (static_cast<std::size_t>(limits_.tcpBufferedBytes) - flow->framer.retainedBytes() < bytes.size()) {
            return Admission::busy;
        }
        // Set after the busy check, so a TCP chunk that is turned away does not put off the idle
        // deadline; a UDP batch that has to wait does.
        flow->activityAt = clock_();
        if (!flow->framer.append(bytes)) {
            closeOwned(id, EndReason::framing);
            return Admission::invalid;
        }
        pumpTCP(id);
        // Looked up again because pumping may have submitted a message the runtime refused, which
        // closes the flow.
        return registered(id) ? Admission::accepted : Admission::closed;
    });
}

auto ProductionFlowCoordinator::endTCPInput(const FlowID& id) -> Admission {
    return owned([&]() -> Admission {
        if (stopped_ || !gate_.resultToken()) return Admission::closed;
        auto* flow = registered(id);
        if (!flow || flow->kind != Kind::tcp) return Admission::closed;
        // Closes the flow right now if nothing is owed; otherwise a later pumpAll does, once the
        // last answer is written.
        flow->inputEnded = true;
        closeFinishedInputs();
        return Admission::accepted;
    });
}

void ProductionFlowCoordinator::pumpTCP(const FlowID& id) {
    auto* flow = registered(id);
    if (!flow || flow->kind != Kind::tcp) return;
    // A flow gets in line only when a message is ready at the front of its framer; a partial one
    // waits for more bytes.
    if (flow->framer.frontMessageSize()) wait(id, *flow);
    pumpAll();
}

// Called after input arrives or budget comes free. Closing comes second and needs no further walk:
// a finished flow has no jobs left, so closing it frees no budget.
void ProductionFlowCoordinator::pumpAll() {
    (void)admitWaiting(std::nullopt);
    closeFinishedInputs();
}

// The flag mirrors membership in waiting_, so a flow is in line at most once. A closed flow's id
// stays behind until the walk drops it.
void ProductionFlowCoordinator::wait(const FlowID& id, Flow& flow) {
    if (flow.waiting) return;
    flow.waiting = true;
    waiting_.push_back(id);
}

// Walks the waiting flows in turn. A flow held back only by its own per-flow
// limit is passed over; the first whose input does not fit the shared budgets
// ends the walk, so that nobody behind it overtakes it. A TCP flow takes one
// message and goes to the back of the line if it has more. A UDP flow whose
// batch fits is the caller (admitted by it) or is asked to offer its batch
// again, and the walk ends until it does.
auto ProductionFlowCoordinator::admitWaiting(const std::optional<FlowID>& caller) -> Turn {
    const auto perFlow = static_cast<std::size_t>(limits_.perFlowRequests);
    // Counts the flows passed over. With A at its own limit, then B and C, it moves to 1; once B
    // is taken out, C slides into position 1 and is next.
    std::size_t at = 0;
    while (at < waiting_.size()) {
        // A copy, since erasing from the deque would invalidate a reference into it.
        const FlowID id = waiting_[at];
        auto* flow = registered(id);
        if (!flow) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        if (flow->kind == Kind::tcp) {
            const auto size = flow->framer.frontMessageSize();
            if (!size) {
                flow->waiting = false;
                waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
                continue;
            }
            if (flow->order.size() >= perFlow) {
                ++at;
                continue;
            }
            if (!capacity(1, *size)) return Turn::nobody;
            // Leaves the line before submit, because a refusal there closes the flow and makes the
            // flow pointer invalid. That is also why the next step looks the flow up again.
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
            flow->waiting = false;
            auto message = flow->framer.popMessage();
            if (!submit(id, *message, std::nullopt, std::nullopt)) continue;
            // Rejoining at the back shares the budget: if A holds three messages and B one, they
            // go in as A, B, A, A.
            if (auto* still = registered(id); still && still->framer.frontMessageSize()) wait(id, *still);
            continue;
        }
        if (!flow->heldBatch) {
            flow->waiting = false;
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        const auto [count, bytes] = *flow->heldBatch;
        // The batch must fit as a whole. With a limit of 8 and 6 jobs outstanding, a batch of 3 is
        // passed over until one more job is released.
        if (perFlow - flow->order.size() < count) {
            ++at;
            continue;
        }
        if (!capacity(count, bytes)) return Turn::nobody;
        // Only the caller has the datagrams in hand; the coordinator knows just their count and
        // size, so it cannot submit the batch for a flow that is not calling.
        if (caller && *caller == id) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
            flow->waiting = false;
            flow->heldBatch.reset();
            flow->offerAgain = false;
            return Turn::caller;
        }
        // Limits the request to one per held batch, however often the walk stops here.
        if (!flow->offerAgain) {
            flow->offerAgain = true;
            // Never inline: the transport offers its batch from its own call.
            queue_->async([transport = std::weak_ptr<ProviderFlowTransport>(flow->transport)] {
                if (auto held = transport.lock()) held->resume();
            });
        }
        return Turn::nobody;
    }
    return Turn::nobody;
}

// A TCP flow whose input has ended closes once every message it sent is answered.
void ProductionFlowCoordinator::closeFinishedInputs() {
    // Collected first, because closeOwned erases from flows_ and would break the iteration.
    std::vector<FlowID> finished;
    for (const auto& [id, flow] : flows_) {
        if (flow.inputEnded && flow.order.empty() && flow.framer.queuedMessageCount() == 0) finished.push_back(id);
    }
    for (const auto& id : finished) closeOwned(id, std::nullopt);
}

// Expects capacity to have been checked by admitWaiting. The job is entered before the runtime is
// called, so its completion has something to find. When the runtime refuses, the flow is closed as
// well, and the caller must not use its pointers to it any more.
bool ProductionFlowCoordinator::submit(const FlowID& flowID, std::span<const std::uint8_t> wire,
                                       std::optional<Endpoint> endpoint, std::optional<std::uint16_t> clientPayload) {
    auto* flow = registered(flowID);
    if (!flow) return false;
    const auto token = gate_.resultToken();
    if (!token) return false;
    const JobID id = nextJob_++;
    // Made in its place: moving a whole job in, GCC 12 at -O1 takes the move of
    // its empty answer for a read of uninitialised memory.
    auto& job = jobs_.try_emplace(id).first->second;
    job.flow = flowID;
    job.endpoint = std::move(endpoint);
    job.clientPayload = clientPayload;
    job.generation = *token;
    job.queryBytes = wire.size();
    job.admittedAt = clock_();
    statistics_.admit(job.admittedAt);
    flow->order.push_back(id);
    pendingBytes_ += wire.size();

    std::weak_ptr<ProductionFlowCoordinator> weak = weak_from_this();
    // Carries the job's id rather than a pointer, since the job may be released before the
    // completion runs. It holds the queue itself, so it can post without touching the coordinator.
    auto completion = [weak, queue = queue_, id](ProviderRuntimeOwner::Result outcome) {
        if (weak.expired()) return;
        queue->async([weak, id, outcome = std::move(outcome)]() mutable {
            if (auto coordinator = weak.lock()) coordinator->result(id, std::move(outcome));
        });
    };
    auto submitted = runtime_->submit(wire, std::move(completion));
    if (!submitted) {
        // Finished as failed before closeOwned, which finishes the same job as cancelled. Having
        // no runtime token, the job is released in there too, and the release that follows finds
        // nothing unless the flow was already gone.
        finish(jobs_.at(id), Terminal::failed);
        closeOwned(flowID, EndReason::refusedQuery);
        release(id);
        return false;
    }
    jobs_.at(id).runtimeToken = *submitted;
    return true;
}

// Only reports the outcome; the job keeps its budget until release. Tick relies on this when it
// fails a job that is still outstanding.
void ProductionFlowCoordinator::finish(Job& job, Terminal outcome) {
    statistics_.finishStatistics(job.statisticsFinished, job.admittedAt, outcome, clock_());
}

// Returns a job's share of the budgets. An unknown id is ignored, so callers may release after
// closeOwned has already done so. It admits nobody itself; that takes a pumpAll.
void ProductionFlowCoordinator::release(JobID id) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    pendingBytes_ -= found->second.queryBytes;
    if (auto* flow = registered(found->second.flow)) std::erase(flow->order, id);
    jobs_.erase(found);
}

// Closes a flow and settles its jobs in one of three ways: a job being written stays for
// writeCompleted, one at the runtime is cancelled but stays for result, and an answer still
// waiting its turn is released now. An unknown id is ignored. Pass a copied id, not a reference
// into a job, since the job may be erased here.
void ProductionFlowCoordinator::closeOwned(const FlowID& id, std::optional<EndReason> reason) {
    auto found = flows_.find(id);
    if (found == flows_.end()) return;
    if (const auto owed = unanswered(found->second); reason && owed > 0) endLog_.note(*reason, owed, clock_());
    // Removed first: whatever close() or a late completion does next finds it gone.
    Flow flow = std::move(found->second);
    flows_.erase(found);
    // Releasing inside the loop does not alter flow.order: release looks the flow up in flows_,
    // where it no longer is.
    for (const JobID jobID : flow.order) {
        auto job = jobs_.find(jobID);
        if (job == jobs_.end() || job->second.ticket) continue;  // a write's completion ends that one
        finish(job->second, Terminal::cancelled);
        if (job->second.runtimeToken) {
            // The job keeps its budget until the runtime delivers its completion.
            runtime_->cancel(*job->second.runtimeToken);
        } else {
            release(jobID);
        }
    }
    flow.transport->close();
}

void ProductionFlowCoordinator::closeAll(EndReason reason) {
    std::vector<FlowID> ids;
    for (const auto& [id, flow] : flows_) ids.push_back(id);
    for (const auto& id : ids) closeOwned(id, reason);
}

// The queries a flow would leave unanswered if it closed now: its jobs not
// being written, the messages its framer holds and the batch its transport holds.
std::size_t ProductionFlowCoordinator::unanswered(const Flow& flow) const {
    // With 2 messages queued, a held batch of 3 and 4 jobs of which one is being written, the
    // count is 2 + 3 + 3 = 8.
    std::size_t owed = flow.framer.queuedMessageCount();
    if (flow.heldBatch) owed += flow.heldBatch->first;
    for (const JobID id : flow.order) {
        const auto job = jobs_.find(id);
        if (job != jobs_.end() && !job->second.ticket) ++owed;
    }
    return owed;
}

void ProductionFlowCoordinator::close(const FlowID& id) {
    owned([&] {
        if (!registered(id)) return;
        closeOwned(id, EndReason::transportEnded);
        pumpAll();
    });
}

bool ProductionFlowCoordinator::contains(const FlowID& id) {
    return owned([&] { return registered(id) != nullptr; });
}

// ---- results and ordered writes ----

void ProductionFlowCoordinator::result(JobID id, ProviderRuntimeOwner::Result outcome) {
    auto found = jobs_.find(id);
    // Possible after shutdown: runtimeStopped releases jobs without waiting for their results.
    if (found == jobs_.end()) return;
    Job& job = found->second;
    // Cleared first, as the runtime has finished with the job; closeOwned then releases it rather
    // than cancelling and waiting for a second completion.
    job.runtimeToken.reset();
    // A copy, because closeOwned may erase the job while still using the id.
    const FlowID flow = job.flow;
    const auto token = gate_.resultToken();
    // The flow closed or the generation changed while the query was out. The answer is dropped,
    // and only now does its budget come free for waiting input.
    if (!registered(flow) || !token || *token != job.generation) {
        finish(job, Terminal::cancelled);
        release(id);
        pumpAll();
        return;
    }
    if (!outcome) {
        finish(job, Terminal::failed);
        closeOwned(flow, EndReason::failedAnswer);
        release(id);
        pumpAll();
        return;
    }
    job.response = std::move(outcome->wire);
    writeNext(flow);
}

// Writes the front job's answer if it is there and no write is outstanding. If the answer to query
// 2 comes before that to query 1, it stays parked; once 1 is written, writeCompleted calls here
// again and 2 goes out.
void ProductionFlowCoordinator::writeNext(const FlowID& flowID) {
    auto* flow = registered(flowID);
    if (!flow || flow->writing || flow->order.empty()) return;
    const JobID head = flow->order.front();
    auto found = jobs_.find(head);
    if (found == jobs_.end() || !found->second.response) return;
    Job& job = found->second;

    Bytes payload;
    if (flow->kind == Kind::tcp) {
        const auto length = job.response->size();
        payload.reserve(length + 2);
        // The length goes out high byte first: 300 becomes 1 and 44.
        payload.push_back(static_cast<std::uint8_t>(length >> 8));
        payload.push_back(static_cast<std::uint8_t>(length & 0xff));
        payload.insert(payload.end(), job.response->begin(), job.response->end());
    } else if (!fitForUDP(head, job, payload)) {
        // The flow is already closed and the job released, so neither pointer may be used again.
        return;
    }
    const double now = clock_();
    // Without a ticket nothing is written. The job has none recorded yet, so closeOwned releases
    // it with the flow.
    auto ticket = gate_.beginWrite(job.generation);
    if (!ticket) {
        closeOwned(flowID, EndReason::noWriteTicket);
        return;
    }
    // All recorded before the transport is called, so that anything it triggers, even closing this
    // flow, sees the job as being written.
    job.ticket = *ticket;
    job.writeAt = now;
    job.response.reset();
    flow->writing = true;

    // A transport that reports the same write twice is heard once.
    auto once = std::make_shared<Once>();
    std::weak_ptr<ProductionFlowCoordinator> weak = weak_from_this();
    auto completion = [once, weak, queue = queue_, head, ticket = *ticket, flowID](bool success) {
        if (!once->claim()) return;
        if (weak.expired()) return;
        // Never inline: a transport may report a failure inside write().
        queue->async([weak, head, ticket, success, flowID] {
            if (auto coordinator = weak.lock()) coordinator->writeCompleted(head, ticket, success, flowID);
        });
    };
    // A local reference: the transport stays alive through its own call.
    auto transport = flow->transport;
    transport->write(std::move(payload), job.endpoint, std::move(completion));
}

void ProductionFlowCoordinator::writeCompleted(JobID id, const ProviderResponseGate::WriteTicket& ticket, bool success,
                                               const FlowID& flowID) {
    auto found = jobs_.find(id);
    // Ignores a report for a job that is gone or that holds another ticket.
    if (found == jobs_.end() || found->second.ticket != ticket) return;
    finish(found->second, success ? Terminal::written : Terminal::failed);
    // The gate is told even if the flow has closed in the meantime.
    gate_.completeWrite(ticket);
    release(id);
    if (success) {
        // Cleared before writeNext, which would otherwise return at once and leave the next parked
        // answer unsent.
        if (auto* flow = registered(flowID)) flow->writing = false;
        writeNext(flowID);
    } else {
        closeOwned(flowID, EndReason::writeFailed);
    }
    pumpAll();
}

// A UDP answer goes out within the size its client can take. One that cannot
// be cut down fails as a failed answer would: the flow closes.
bool ProductionFlowCoordinator::fitForUDP(JobID head, Job& job, Bytes& payload) {
    auto fitted = udp_answer::fit(std::move(*job.response), job.clientPayload);
    // An optional that was moved from still counts as holding a value; without the reset the job
    // would look as if its answer were ready.
    job.response.reset();
    if (fitted) {
        payload = std::move(*fitted);
        return true;
    }
    const FlowID flow = job.flow;
    finish(job, Terminal::failed);
    closeOwned(flow, EndReason::unfitAnswer);
    release(head);
    pumpAll();
    return false;
}

// ---- timing, shutdown and snapshot ----

void ProductionFlowCoordinator::tick() {
    // Checks the clock first, then writes, then flow and query deadlines, and does nothing once
    // the session has stopped. Deadlines are noticed only here, so they are as exact as the
    // interval between ticks.
    owned([&] {
        if (stopped_) return;
        const double now = clock_();
        statistics_.statisticsTime(now);
        // A clock that runs backwards or is not finite would make every deadline meaningless, so
        // the session fails. An equal reading is fine.
        if (!std::isfinite(now) || now < lastNow_) return failSession();
        lastNow_ = now;

        bool writeExpired = false;
        for (auto& [id, job] : jobs_) {
            // Reaching the limit is enough: a write begun at 10 with a timeout of 5 expires at a
            // tick reading 15.
            if (job.writeAt && now - *job.writeAt >= limits_.writeTimeout) {
                finish(job, Terminal::failed);
                writeExpired = true;
            }
        }
        // A hung write fails the whole session, not only its flow.
        if (writeExpired) return failSession();

        // Gathered first, since closing changes both maps. A flow may be listed several times; the
        // first entry closes it and the rest find nothing, so a lifetime or idle reason wins over
        // a query deadline.
        std::vector<std::pair<FlowID, EndReason>> expired;
        for (const auto& [id, flow] : flows_) {
            if (now - flow.openedAt >= limits_.lifetime) {
                expired.emplace_back(id, EndReason::lifetimeDeadline);
            } else if (now - flow.activityAt >= limits_.idleTimeout) {
                expired.emplace_back(id, EndReason::idleDeadline);
            }
        }
        for (auto& [id, job] : jobs_) {
            // Jobs being written are left to the write timeout above.
            if (!job.ticket && now - job.admittedAt >= limits_.queryTimeout) {
                finish(job, Terminal::failed);
                expired.emplace_back(job.flow, EndReason::queryDeadline);
            }
        }
        for (const auto& [id, reason] : expired) closeOwned(id, reason);
        endLog_.flush(now);
        // The provider offers every held batch again after a tick anyway.
        for (auto& [id, flow] : flows_) flow.offerAgain = false;
        pumpAll();
    });
}

// Stops input before closing, so a transport that calls back from its close is turned away. The
// runtime is not shut down here; that still takes a call to shutdown.
void ProductionFlowCoordinator::failSession() {
    stopped_ = true;
    gate_.stop();
    closeAll(EndReason::sessionFailed);
}

std::int32_t ProductionFlowCoordinator::shutdown(std::function<void()> completion) {
    return owned([&]() -> std::int32_t {
        // Only an accepted or running shutdown blocks another. If the runtime refuses, the session
        // stays stopped but shutdown may be called again.
        if (shutdownAccepted_ || shutdownInProgress_) return DUSKWAY_CODE_CLOSED;
        shutdownInProgress_ = true;
        stopped_ = true;
        gate_.stop();
        closeAll(EndReason::shutdown);
        std::weak_ptr<ProductionFlowCoordinator> weak = weak_from_this();
        // If the coordinator is destroyed before the runtime stops, the caller's completion is
        // never run; keep a reference until it has been.
        auto stoppedCompletion = [weak, queue = queue_, completion = std::move(completion)] {
            if (weak.expired()) return;
            queue->async([weak, completion] {
                if (auto coordinator = weak.lock()) coordinator->runtimeStopped(completion);
            });
        };
        const auto status = runtime_->shutdown(
            runtimeShutdownTimeout, [] {}, std::move(stoppedCompletion));
        shutdownAccepted_ = status == DUSKWAY_CODE_OK;
        shutdownInProgress_ = false;
        return status;
    });
}

// Releases what closeOwned left waiting for the runtime, then runs the caller's completion on the
// queue. Writes may still be outstanding at that point.
void ProductionFlowCoordinator::runtimeStopped(const std::function<void()>& completion) {
    std::vector<JobID> ids;
    for (const auto& [id, job] : jobs_) ids.push_back(id);
    for (const JobID id : ids) {
        auto found = jobs_.find(id);
        // Jobs with an outstanding write stay until the transport reports it.
        if (found == jobs_.end() || found->second.ticket) continue;
        finish(found->second, Terminal::cancelled);
        release(id);
    }
    if (completion) completion();
}

auto ProductionFlowCoordinator::snapshot() -> Snapshot {
    return owned([&] {
        Snapshot s;
        s.flows = static_cast<int>(flows_.size());
        // Includes jobs whose flow has closed, so this can be above zero with no flow open.
        s.requests = static_cast<int>(jobs_.size());
        s.pendingBytes = static_cast<int>(pendingBytes_);
        s.reservedResponseAndWriteBytes = static_cast<std::int64_t>(jobs_.size()) * reservedBytesPerRequest;
        for (const auto& [id, flow] : flows_) s.bufferedTCPBytes += static_cast<int>(flow.framer.retainedBytes());
        for (const auto& [id, job] : jobs_) s.admittedWrites += job.ticket ? 1 : 0;
        s.stopped = stopped_;
        return s;
    });
}

bool ProductionFlowCoordinator::hasFailed() {
    // Also true after a shutdown that the runtime refused, and false once one is accepted, even if
    // the session had failed before.
    return owned([&] { return stopped_ && !shutdownAccepted_; });
}

std::optional<ProviderQueryStatistics> ProductionFlowCoordinator::queryStatistics() {
    return owned([&] { return statistics_.queryStatistics(clock_()); });
}

std::optional<ProviderResponseGate::TransitionToken> ProductionFlowCoordinator::requestTransition() {
    return owned([&]() -> std::optional<ProviderResponseGate::TransitionToken> {
        if (stopped_) return std::nullopt;
        // Asked before any flow is closed, so a refusal leaves them all running. When granted, the
        // flows close but the session does not stop, and cancelled jobs keep their budget until
        // the runtime reports them.
        auto token = gate_.requestTransition();
        if (!token) return std::nullopt;
        closeAll(EndReason::generationChange);
        return token;
    });
}

std::optional<ProviderResponseGate::TransitionToken> ProductionFlowCoordinator::takeAcknowledgement() {
    return owned([&] { return gate_.takeAcknowledgement(); });
}

}  // namespace duskway
