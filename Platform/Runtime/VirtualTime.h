#pragma once
// Virtual time for the waits of one Runtime (Runtime(RuntimeClock::Virtual)): the clock
// stands still until the test advances it, and a wait falls due only then, at its own
// instant, so a test of a timer says exactly when it fires. Owned by the run time's
// io_context; used on the thread that runs that context, between runs of its loop
// (not from a task).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Timer.h"

namespace platform::rt {

class VirtualTime : public std::enable_shared_from_this<VirtualTime> {
public:
    // Starts at the clock's epoch, Deadline{}.
    explicit VirtualTime(asio::io_context& context);
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;
    ~VirtualTime() = default;

    Deadline now() const noexcept { return now_; }

    // Moves the clock on by `by` (nothing when negative). Each wait due by then completes
    // at its own instant, in the order of the instants (waits due at the same instant
    // together, in the order they began), and the loop runs whatever is ready after each
    // instant before the clock moves on, so a wait begun on the way falls due in turn.
    // Zero runs only what is ready now.
    void advance(Clock::duration by);

    // Waits that have not ended, whether due some day or parked at Deadline::max().
    std::size_t pending() const noexcept { return waits_.size(); }

private:
    friend class Timer;
    friend class detail::TimeSource;

    struct Wait {
        const Timer* timer;
        std::uint64_t id;
        std::unique_ptr<detail::WaitCompletion> completion;
    };
    using Waits = std::multimap<Deadline, Wait>;

    // A new wait of `timer` until `expiry`; its id, for `cancelWait`.
    std::uint64_t begin(const Timer* timer, Deadline expiry, std::unique_ptr<detail::WaitCompletion> completion);
    void cancelTimer(const Timer* timer);
    void cancelWait(std::uint64_t id);
    // The context is shutting down: pending handlers are destroyed unrun, as Asio's are.
    void shutdown();

    void end(std::vector<std::unique_ptr<detail::WaitCompletion>> ended, std::error_code ec);
    void runReady();

    asio::io_context& context_;
    Deadline now_{};
    Waits waits_;
    std::uint64_t nextId_ = 1;
    bool shut_ = false;
};

}  // namespace platform::rt
