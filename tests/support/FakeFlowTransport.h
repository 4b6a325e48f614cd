#pragma once
// A flow transport for coordinator tests: it records every write with its
// completion, so the test decides when (and how often, and with what result)
// a write is reported, and counts close() calls. It can report a write inside
// the write call, and run a hook inside close() to provoke re-entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "DuskwayProvider/ProviderFlowTransport.h"

namespace duskway::test {

class FakeFlowTransport final : public ProviderFlowTransport {
public:
    struct Write {
        std::vector<std::uint8_t> bytes;
        std::optional<Endpoint> endpoint;
        std::function<void(bool)> completion;
    };

    void write(std::vector<std::uint8_t> bytes, std::optional<Endpoint> endpoint,
               std::function<void(bool)> completion) override;
    void close() override;
    // Counts the coordinator's requests to offer held-back input again.
    void resume() override { ++resumeCalls; }

    // Calls the completion of write `index` with `success`; a test may call it again.
    void report(std::size_t index, bool success);
    // The writes whose completion the test has not called yet.
    std::size_t unreported() const;

    // When set, each write is reported with this result before write() returns.
    std::optional<bool> reportInline;
    // Runs inside close(), after it is counted.
    std::function<void()> duringClose;

    std::vector<Write> writes;
    std::vector<bool> reported;
    int closeCalls = 0;
    int resumeCalls = 0;
};

}  // namespace duskway::test
