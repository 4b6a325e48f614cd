/*
 * Keeps pending waits ordered by expiry and steps the clock from one due instant to the next.
 * Ending a wait removes it from the list before its handler is posted, so the handler runs from
 * the loop and not inside the call that ended it. Advancing alternates between ending due waits
 * and polling, because handlers may begin or cancel waits.
 */
#include "Platform/Runtime/VirtualTime.h"

#include <algorithm>
#include <utility>

#include <asio/error.hpp>

namespace platform::rt {

VirtualTime::VirtualTime(asio::io_context& context) : context_(context) {}

void VirtualTime::advance(Clock::duration by) {
    // The clamp prevents overflow and backward steps: minus 5 s counts as zero, and a huge step
    // ends at Deadline::max().
    const Deadline target = now_ + std::clamp(by, Clock::duration::zero(), Deadline::max() - now_);
    // Work that is already ready runs at the old instant, so the waits it begins are counted from
    // there.
    runReady();
    while (!waits_.empty() && waits_.begin()->first <= target) {
        // With waits at 2 s and 5 s and a target of 4 s, the clock stops at 2 s, then ends at 4 s
        // with the second still pending.
        now_ = std::max(now_, waits_.begin()->first);
        std::vector<std::unique_ptr<detail::WaitCompletion>> due;
        while (!waits_.empty() && waits_.begin()->first <= now_) {
            due.push_back(std::move(waits_.begin()->second.completion));
            waits_.erase(waits_.begin());
        }
        end(std::move(due), {});
        runReady();
    }
    now_ = target;
}

std::uint64_t VirtualTime::begin(const Timer* timer, Deadline expiry,
                                 std::unique_ptr<detail::WaitCompletion> completion) {
    const auto id = nextId_++;
    // An expiry already reached succeeds without entering the list, still through a post.
    if (expiry <= now_) {
        std::vector<std::unique_ptr<detail::WaitCompletion>> due;
        due.push_back(std::move(completion));
        end(std::move(due), {});
        return id;
    }
    waits_.emplace(expiry, Wait{timer, id, std::move(completion)});
    return id;
}

void VirtualTime::cancelTimer(const Timer* timer) {
    std::vector<std::unique_ptr<detail::WaitCompletion>> cancelled;
    for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second.timer != timer) {
            ++it;
            continue;
        }
        cancelled.push_back(std::move(it->second.completion));
        it = waits_.erase(it);
    }
    end(std::move(cancelled), asio::error::operation_aborted);
}

void VirtualTime::cancelWait(std::uint64_t id) {
    // The map is ordered by expiry, so an id needs a linear scan; a wait that has already ended is
    // simply not found.
    const auto it = std::find_if(waits_.begin(), waits_.end(), [id](const auto& w) { return w.second.id == id; });
    if (it == waits_.end()) return;
    std::vector<std::unique_ptr<detail::WaitCompletion>> cancelled;
    cancelled.push_back(std::move(it->second.completion));
    waits_.erase(it);
    end(std::move(cancelled), asio::error::operation_aborted);
}

void VirtualTime::shutdown() {
    shut_ = true;
    // Destroying a handler may destroy a coroutine frame and the Timers in it, which
    // come back here: the waits are out of the list before any handler goes.
    auto doomed = std::move(waits_);
    waits_.clear();
    doomed.clear();
}

void VirtualTime::end(std::vector<std::unique_ptr<detail::WaitCompletion>> ended, std::error_code ec) {
    if (shut_) return;  // the handlers go unrun with `ended`
    for (auto& completion : ended) completion->complete(ec);
}

void VirtualTime::runReady() {
    // A context that ran out of work is stopped, and poll() would then run nothing until it is
    // restarted.
    if (context_.stopped()) context_.restart();
    context_.poll();
}

}  // namespace platform::rt
