/*
 * Guards the shared I/O loop with a gate that closes once, and translates socket errors into flow
 * errors. post() and holdOpen() each check the gate under a mutex that close() also takes, so
 * neither can slip past a close that has returned.
 */
#include "Platform/NetworkExtension/FlowListenerContext.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

namespace platform {

bool FlowListenerContext::post(std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that also covers the queueing, and before the move, so refused work
    // stays with the caller.
    if (closed_.load(std::memory_order_relaxed)) return false;
    asio::post(io_, std::move(work));
    return true;
}

NEAppProxyFlowError flowError(const std::error_code& error) noexcept {
    if (error == asio::error::operation_aborted) return NEAppProxyFlowError::aborted;
    if (error == asio::error::connection_reset || error == asio::error::broken_pipe) {
        return NEAppProxyFlowError::peerReset;
    }
    if (error == asio::error::timed_out) return NEAppProxyFlowError::timedOut;
    if (error == asio::error::message_size) return NEAppProxyFlowError::datagramTooLarge;
    if (error == asio::error::not_connected || error == asio::error::bad_descriptor || error == asio::error::eof ||
        error == asio::error::shut_down) {
        return NEAppProxyFlowError::notConnected;
    }
    if (error == asio::error::connection_refused) return NEAppProxyFlowError::refused;
    if (error == asio::error::host_unreachable || error == asio::error::network_unreachable) {
        return NEAppProxyFlowError::hostUnreachable;
    }
    // Unlisted codes end here, and so does a code that holds no error, so callers check for
    // success first.
    return NEAppProxyFlowError::internal;
}

void FlowListenerContext::close() {
    // Taking holdMutex_ waits for a current holder, so a holder must not call close() itself.
    std::scoped_lock lock(holdMutex_, mutex_);
    closed_.store(true, std::memory_order_release);
}

std::unique_lock<std::mutex> FlowListenerContext::holdOpen() {
    std::unique_lock hold(holdMutex_);
    // Callers must test whether the returned lock is owned.
    if (closed_.load(std::memory_order_acquire)) hold.unlock();
    return hold;
}

void FlowListenerContext::setFlowsWaiting(bool waiting) noexcept {
    flowsWaiting_.store(waiting, std::memory_order_seq_cst);
    // Pairs with the fence an answer passes between marking itself answered
    // and reading the flag: either the answer sees flows waiting, or the
    // listener's look that follows sees the flow idle.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace platform
