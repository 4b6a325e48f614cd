#pragma once
// The I/O thread that a flow listener and its flows share. Flow calls come
// from any thread and mostly post work here; once the listener has stopped,
// the gate refuses new work so that the caller can fail its completion at
// once instead of leaving it queued on a loop that no longer runs. A call that
// uses a listener socket on its own thread (a UDP answer's send) holds the
// gate open meanwhile: the listener closes its sockets only after the gate.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <system_error>

#include <asio/io_context.hpp>

#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace platform {

class FlowListenerContext {
public:
    FlowListenerContext() = default;
    FlowListenerContext(const FlowListenerContext&) = delete;
    FlowListenerContext& operator=(const FlowListenerContext&) = delete;

    asio::io_context& io() noexcept { return io_; }

    // Queues `work` on the I/O thread; false (and `work` untouched) once closed.
    bool post(std::function<void()>& work);
    // Refuses every later post. Work already queued still runs. Waits for
    // every hold taken before it.
    void close();
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Keeps the gate open while the caller uses a listener socket on its own
    // thread; not owned once closed. post() may be called while holding.
    std::unique_lock<std::mutex> holdOpen();

    // Whether flows wait for a place with the provider: only then does an
    // answer that leaves its flow idle need to tell the I/O thread at once.
    // The listener sets it on the I/O thread before it looks for idle flows.
    void setFlowsWaiting(bool waiting) noexcept;
    bool flowsWaiting() const noexcept { return flowsWaiting_.load(std::memory_order_seq_cst); }

private:
    asio::io_context io_;
    // Taken before mutex_ wherever both are held.
    std::mutex holdMutex_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> flowsWaiting_{false};
};

// What a flow tells its listener, each on the I/O thread.
struct ListenerFlowHooks {
    // The flow's client can no longer reach it; a later datagram or connection is a new flow.
    std::function<void()> finished;
    // The provider closed the flow: its place with the provider is free.
    std::function<void()> released;
    // Everything the provider read has been answered and nothing waits to be read.
    std::function<void()> idle;

    // Tells `released` once, and `idle` never again.
    void release() {
        idle = nullptr;
        auto told = std::exchange(released, nullptr);
        if (told) told();
    }
};

// The listener's handle on one of its flows, used only on the I/O thread.
class ListenerFlow {
public:
    virtual ~ListenerFlow() = default;
    // Nothing outstanding: every query the provider read has been answered and
    // no input waits for it.
    virtual bool idle() const = 0;
    // Since when the flow has had nothing to do (its latest input or answer).
    virtual std::chrono::steady_clock::time_point idleSince() const = 0;
    // Ends an idle flow that the provider holds, so that a waiting flow can
    // take its place: the provider's next read sees the end of the flow.
    virtual void endIdle() = 0;
    // The provider will not take the flow: it ends unanswered.
    virtual void refuse() = 0;
    // The listener stops: everything pending fails.
    virtual void shutdown() = 0;
};

// The flow error a socket error stands for.
NEAppProxyFlowError flowError(const std::error_code& error) noexcept;

// Runs `work` on the context's I/O thread, or `refused` on the caller's thread
// when the listener has stopped. `completion` is shared by both, so whichever
// runs may call it.
template <typename Completion, typename Work, typename Refused>
void postOrRefuse(FlowListenerContext& context, Completion completion, Work work, Refused refused) {
    auto shared = std::make_shared<Completion>(std::move(completion));
    std::function<void()> job = [shared, work = std::move(work)]() mutable { work(std::move(*shared)); };
    if (!context.post(job)) refused(std::move(*shared));
}

}  // namespace platform
