/*
 * Limits how many connections hold a slot and how often peer events reach the log. A slot runs
 * from reserve() through beginRetirement() to release(), and frees its place only at the last
 * step. The log side keeps its time window and its held-back counts under a lock of its own.
 */
#include "Shared/ProviderStatusAdmission.h"

#include <limits>

#include <fmt/format.h>

namespace duskway {

std::optional<platform::Uuid> ProviderStatusTransport::Admission::reserve() {
    // Made before the lock, so the delegate's thread holds it only for the insert.
    const platform::Uuid token = platform::Uuid::random();
    std::lock_guard guard(lock_);
    // Check and insert share one lock hold, so two threads cannot both take the last slot.
    if (closed_ || reservations_.size() >= maximumConnections) return std::nullopt;
    reservations_.insert(token);
    return token;
}

bool ProviderStatusTransport::Admission::contains(const platform::Uuid& token) const {
    std::lock_guard guard(lock_);
    return reservations_.contains(token);
}

bool ProviderStatusTransport::Admission::beginRetirement(const platform::Uuid& token) {
    std::lock_guard guard(lock_);
    // A token already released, or cleared by close(), also gives false, so its retirement cannot
    // start late.
    if (!reservations_.contains(token) || retiring_.contains(token)) return false;
    retiring_.insert(token);
    return true;
}

void ProviderStatusTransport::Admission::release(const platform::Uuid& token) {
    std::lock_guard guard(lock_);
    reservations_.erase(token);
    retiring_.erase(token);
}

void ProviderStatusTransport::Admission::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    reservations_.clear();
    retiring_.clear();
}

void ProviderStatusTransport::PeerDiagnostics::record(std::string_view event) {
    std::string heldBack;
    {
        std::lock_guard guard(lock_);
        const double now = uptime_();
        // After a line at uptime 100, an event at 129 is only counted, while one at 130 is logged
        // and carries the counts.
        if (nextLog_ > now) {
            auto found = heldBack_.find(event);
            if (found == heldBack_.end()) found = heldBack_.emplace(event, 0).first;
            // Stops at the maximum, as wrapping would turn a huge count into a small one.
            if (found->second < std::numeric_limits<std::uint64_t>::max()) ++found->second;
            return;
        }
        nextLog_ = now + peerLogInterval;
        const char* separator = "; also since the last line: ";
        for (const auto& [name, count] : heldBack_) {
            heldBack += fmt::format("{}{}={}", separator, name, count);
            separator = ", ";
        }
        heldBack_.clear();
    }
    ProviderStatusTransport::log().log("Listener peer event: {}; peer diagnostics limited to one per 30s{}", event,
                                       heldBack);
}

}  // namespace duskway
