#pragma once
// The status listener's two locked books. Admission counts the connections that hold
// a slot, retiring ones included, and retires each at most once; once closed it stays
// empty and refuses everything. PeerDiagnostics lets at most one peer-event line
// through per peerLogInterval of uptime; the events it holds back are counted, by
// event, and the next line carries the counts, so a flood's scale shows. Both are
// safe from any thread; neither calls out while holding its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderStatusTransport.h"

namespace duskway {

class ProviderStatusTransport::Admission {
public:
    static constexpr std::size_t maximumConnections = 8;

    // A fresh token, or nothing when the book is closed or full.
    std::optional<platform::Uuid> reserve();
    bool contains(const platform::Uuid& token) const;
    // True the first time for a reserved token that is not yet retiring.
    bool beginRetirement(const platform::Uuid& token);
    void release(const platform::Uuid& token);
    void close();

private:
    mutable std::mutex lock_;
    std::unordered_set<platform::Uuid> reservations_;
    bool closed_ = false;
    std::unordered_set<platform::Uuid> retiring_;
};

class ProviderStatusTransport::PeerDiagnostics {
public:
    static constexpr double peerLogInterval = 30.0;

    explicit PeerDiagnostics(std::function<double()> uptime = platform::uptimeSeconds) : uptime_(std::move(uptime)) {}

    void record(std::string_view event);

private:
    const std::function<double()> uptime_;
    std::mutex lock_;
    double nextLog_ = 0.0;
    std::map<std::string, std::uint64_t, std::less<>> heldBack_;
};

}  // namespace duskway
