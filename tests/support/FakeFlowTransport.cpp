/*
 * Keeps `writes` and `reported` in step, one entry in each per write, so an index names the same
 * write in both.
 */
#include "tests/support/FakeFlowTransport.h"

#include <algorithm>
#include <utility>

namespace duskway::test {

void FakeFlowTransport::write(std::vector<std::uint8_t> bytes, std::optional<Endpoint> endpoint,
                              std::function<void(bool)> completion) {
    writes.push_back(Write{std::move(bytes), std::move(endpoint), std::move(completion)});
    reported.push_back(false);
    if (reportInline) report(writes.size() - 1, *reportInline);
}

void FakeFlowTransport::close() {
    ++closeCalls;
    if (duringClose) {
        // Emptied before it runs, so a hook that calls close() again is counted but not run twice.
        auto hook = std::exchange(duringClose, nullptr);
        hook();
    }
}

void FakeFlowTransport::report(std::size_t index, bool success) {
    // Marked first, so a completion that asks unreported() no longer finds this write.
    reported.at(index) = true;
    // A copy: the completion may be called again by the test.
    auto completion = writes.at(index).completion;
    if (completion) completion(success);
}

std::size_t FakeFlowTransport::unreported() const {
    return static_cast<std::size_t>(std::count(reported.begin(), reported.end(), false));
}

}  // namespace duskway::test
