/*
 * Hands out result tokens and write tickets built on random identifiers, and refuses tickets to
 * tokens that are no longer current. The set of outstanding tickets ties the methods together:
 * beginWrite fills it, completeWrite empties it, and its size bounds the writes. A generation
 * change takes two steps: requestTransition switches the generation and blocks new tickets, then
 * takeAcknowledgement reopens the gate once the set is empty.
 */
#include "DuskwayProvider/ProviderResponseGate.h"

#include <cstdlib>

#include "Platform/Log/Log.h"

namespace duskway {

namespace {

std::size_t combine(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashPair(const platform::Uuid& a, const platform::Uuid& b) noexcept {
    const std::hash<platform::Uuid> hash;
    return combine(hash(a), hash(b));
}

[[noreturn]] void fatal(int maximumAdmittedWrites) {
    platform::Logger("io.ombrix.duskway", "DNSProxy")
        .error("response gate: maximumAdmittedWrites must be above 0, got {}", maximumAdmittedWrites);
    std::abort();
}

}  // namespace

ProviderResponseGate::ProviderResponseGate(int maximumAdmittedWrites)
    : session_(platform::Uuid::random()),
      generation_(platform::Uuid::random()),
      maximumAdmittedWrites_(maximumAdmittedWrites) {
    // A negative limit would become a huge unsigned number in beginWrite's cast and lift the
    // bound; zero would refuse every ticket.
    if (maximumAdmittedWrites <= 0) fatal(maximumAdmittedWrites);
}

std::optional<ProviderResponseGate::ResultToken> ProviderResponseGate::resultToken() const {
    // While a change is pending, generation_ already holds the new value, which must not be handed
    // out before the acknowledgement.
    if (!active_ || pending_) return std::nullopt;
    return ResultToken{session_, generation_};
}

std::optional<ProviderResponseGate::WriteTicket> ProviderResponseGate::beginWrite(const ResultToken& token) {
    const auto current = resultToken();
    if (!current || *current != token) return std::nullopt;
    if (writes_.size() >= static_cast<std::size_t>(maximumAdmittedWrites_)) return std::nullopt;
    WriteTicket ticket{token, platform::Uuid::random()};
    writes_.insert(ticket);
    return ticket;
}

// Erasing makes a repeated completion harmless: the second call finds nothing and gets false.
// Tickets of the old generation can still be returned during a change.
bool ProviderResponseGate::completeWrite(const WriteTicket& ticket) { return writes_.erase(ticket) > 0; }

void ProviderResponseGate::stop() {
    active_ = false;
    pending_.reset();
    writes_.clear();
}

std::optional<ProviderResponseGate::TransitionToken> ProviderResponseGate::requestTransition() {
    if (!active_ || pending_) return std::nullopt;
    // Switched at once, so tokens stamped earlier no longer match even after the gate reopens.
    generation_ = platform::Uuid::random();
    pending_ = TransitionToken{session_, generation_};
    return pending_;
}

std::optional<ProviderResponseGate::TransitionToken> ProviderResponseGate::takeAcknowledgement() {
    if (!active_ || !writes_.empty() || !pending_) return std::nullopt;
    // Copied before the reset, so that each change is acknowledged once and the caller still gets
    // its token.
    auto token = pending_;
    pending_.reset();
    return token;
}

ProviderResponseGate::ResultToken ProviderResponseGate::replaceSession() {
    pending_.reset();
    writes_.clear();
    // With a new session, tokens from before fail the comparison in beginWrite, and late
    // completions find their tickets gone.
    session_ = platform::Uuid::random();
    generation_ = platform::Uuid::random();
    active_ = true;
    return ResultToken{session_, generation_};
}

std::size_t ProviderResponseGate::TicketHash::operator()(const WriteTicket& ticket) const noexcept {
    return std::hash<WriteTicket>{}(ticket);
}

}  // namespace duskway

std::size_t std::hash<duskway::ProviderResponseGate::ResultToken>::operator()(
    const duskway::ProviderResponseGate::ResultToken& token) const noexcept {
    return duskway::hashPair(token.session, token.generation);
}

std::size_t std::hash<duskway::ProviderResponseGate::WriteTicket>::operator()(
    const duskway::ProviderResponseGate::WriteTicket& ticket) const noexcept {
    // Tickets of one token share the first part; mixing in the id spreads them over the set.
    return duskway::combine(std::hash<duskway::ProviderResponseGate::ResultToken>{}(ticket.result),
                            std::hash<platform::Uuid>{}(ticket.id));
}

std::size_t std::hash<duskway::ProviderResponseGate::TransitionToken>::operator()(
    const duskway::ProviderResponseGate::TransitionToken& token) const noexcept {
    return duskway::hashPair(token.session, token.generation);
}
