#pragma once
// Decides whether an answer may still be written back to the system. Every query
// the coordinator admits is stamped with the current result token (session and
// generation); a write needs a ticket for a token that is still current, and the
// number of tickets out at once is bounded. A plain value confined to the
// coordinator's queue, without locking of its own.
//
// States: open (tokens and tickets handed out), transition pending (no new token
// or ticket; tickets out may complete), stopped (nothing, the tickets forgotten).

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_set>

#include "Platform/Foundation/Uuid.h"

namespace duskway {

class ProviderResponseGate {
public:
    struct ResultToken {
        platform::Uuid session;
        platform::Uuid generation;
        bool operator==(const ResultToken&) const = default;
    };

    struct WriteTicket {
        ResultToken result;
        // Fresh per ticket, so two tickets for the same token differ.
        platform::Uuid id;
        bool operator==(const WriteTicket&) const = default;
    };

    struct TransitionToken {
        platform::Uuid session;
        platform::Uuid generation;
        bool operator==(const TransitionToken&) const = default;
    };

    static constexpr int defaultMaximumAdmittedWrites = 256;

    // A limit that is not above 0 is a programming fault: the process stops.
    explicit ProviderResponseGate(int maximumAdmittedWrites = defaultMaximumAdmittedWrites);

    // The token to stamp new queries with; nil while stopped or changing generation.
    std::optional<ResultToken> resultToken() const;

    // A ticket for a write of an answer stamped with `token`, when that token is
    // current and fewer than the limit are out.
    std::optional<WriteTicket> beginWrite(const ResultToken& token);

    // Returns a ticket; false when it was not out (already returned, or forgotten by stop()).
    bool completeWrite(const WriteTicket& ticket);

    // For good, unless replaceSession() follows: no token, no ticket, every ticket forgotten.
    void stop();

    // Starts a change of generation; nil when stopped or one is pending already.
    std::optional<TransitionToken> requestTransition();

    // Ends the pending change once no ticket is out; from then on answers of the
    // old generation never get a ticket.
    std::optional<TransitionToken> takeAcknowledgement();

    // Opens the gate again under a new session and generation.
    ResultToken replaceSession();

    std::size_t admittedWriteCount() const noexcept { return writes_.size(); }
    int maximumAdmittedWrites() const noexcept { return maximumAdmittedWrites_; }
    bool isActive() const noexcept { return active_; }
    const std::optional<TransitionToken>& pending() const noexcept { return pending_; }

private:
    struct TicketHash {
        std::size_t operator()(const WriteTicket& ticket) const noexcept;
    };

    platform::Uuid session_;
    platform::Uuid generation_;
    bool active_ = true;
    std::optional<TransitionToken> pending_;
    std::unordered_set<WriteTicket, TicketHash> writes_;
    int maximumAdmittedWrites_;
};

}  // namespace duskway

template <>
struct std::hash<duskway::ProviderResponseGate::ResultToken> {
    std::size_t operator()(const duskway::ProviderResponseGate::ResultToken& token) const noexcept;
};

template <>
struct std::hash<duskway::ProviderResponseGate::WriteTicket> {
    std::size_t operator()(const duskway::ProviderResponseGate::WriteTicket& ticket) const noexcept;
};

template <>
struct std::hash<duskway::ProviderResponseGate::TransitionToken> {
    std::size_t operator()(const duskway::ProviderResponseGate::TransitionToken& token) const noexcept;
};
