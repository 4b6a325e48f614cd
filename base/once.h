#pragma once
// A one-shot guard: of callers that may come more than once or from any thread,
// the first to claim wins and every later claim is refused.

#include <atomic>

namespace duskway {

class Once {
public:
    // True for the first caller only.
    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

private:
    std::atomic<bool> claimed_{false};
};

}  // namespace duskway
