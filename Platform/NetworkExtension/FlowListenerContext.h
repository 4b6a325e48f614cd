#pragma once
// The I/O thread that a flow listener and its flows share. Flow calls come
// from any thread and only post work here; once the listener has stopped, the
// gate refuses new work so that the caller can fail its completion at once
// instead of leaving it queued on a loop that no longer runs.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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
    // Refuses every later post. Work already queued still runs.
    void close();
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    asio::io_context io_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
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
