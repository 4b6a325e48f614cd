#include "Platform/NetworkExtension/DNSFlowAdmission.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace platform {

struct DNSFlowAdmission::Entry {
    std::shared_ptr<NEAppProxyFlow> flow;
    ListenerFlow* handle = nullptr;
    Clock::time_point since;
    std::optional<uid_t> owner;
    bool identified = false;
    bool own = false;
    bool offering = false;
    bool waited = false;
    bool ending = false;
};

DNSFlowAdmission::DNSFlowAdmission(Clock::duration heldTime, Offer offer, Note note)
    : heldTime_(heldTime), offer_(std::move(offer)), note_(std::move(note)) {}

DNSFlowAdmission::~DNSFlowAdmission() = default;

DNSFlowAdmission::Ticket DNSFlowAdmission::arrive(std::shared_ptr<NEAppProxyFlow> flow, ListenerFlow& handle,
                                                  Clock::time_point now) {
    auto entry = std::make_shared<Entry>();
    entry->flow = std::move(flow);
    entry->handle = &handle;
    entry->since = now;
    held_.push_back(entry);
    return entry;
}

void DNSFlowAdmission::identified(const Ticket& ticket, std::optional<uid_t> owner, bool own) {
    ticket->owner = owner;
    ticket->own = own;
    ticket->identified = true;
}

std::size_t DNSFlowAdmission::heldBy(const std::optional<uid_t>& owner) const {
    const auto found = heldBy_.find(owner);
    return found == heldBy_.end() ? 0 : found->second;
}

void DNSFlowAdmission::unhold(const std::optional<uid_t>& owner) {
    if (auto found = heldBy_.find(owner); found != heldBy_.end() && --found->second == 0) heldBy_.erase(found);
}

void DNSFlowAdmission::markWaited(Entry& entry) {
    if (entry.waited) return;
    entry.waited = true;
    note_(Event::waited);
}

void DNSFlowAdmission::service(Clock::time_point now, bool probe) {
    expireHeld(now);
    offerNext(probe);
    relievePressure();
}

void DNSFlowAdmission::expireHeld(Clock::time_point now) {
    for (auto it = held_.begin(); it != held_.end();) {
        const auto& entry = *it;
        if (entry->offering || now - entry->since < heldTime_) {
            ++it;
            continue;
        }
        note_(Event::expired);
        entry->handle->refuse();
        it = held_.erase(it);
    }
}

// Places the provider has free as far as the admission knows: its flows and
// the offers in flight short of what it held at its last refusal.
std::size_t DNSFlowAdmission::freePlaces() const {
    if (!capacity_) return std::numeric_limits<std::size_t>::max();
    const auto used = taken_.size() + offersInFlight_;
    return used < *capacity_ ? *capacity_ - used : 0;
}

// The oldest waiting flow of the user who holds fewest of the provider's
// flows (counting offers in flight, so that places freed together go to
// different users where they can).
DNSFlowAdmission::Ticket DNSFlowAdmission::nextToOffer() const {
    Ticket next;
    std::size_t nextHeld = 0;
    for (const auto& entry : held_) {
        if (!entry->identified || entry->offering) continue;
        const auto held = heldBy(entry->owner);
        if (!next || held < nextHeld) {
            next = entry;
            nextHeld = held;
        }
    }
    return next;
}

// An offer for every free place at once; several may be in flight.
void DNSFlowAdmission::offerNext(bool probe) {
    while (const auto next = nextToOffer()) {
        if (freePlaces() == 0 && !std::exchange(probe, false)) {
            // Every place is taken: the flows left wait for a release.
            for (const auto& entry : held_) {
                if (entry->identified && !entry->offering) markWaited(*entry);
            }
            return;
        }
        offer(next);
    }
}

void DNSFlowAdmission::offer(const Ticket& entry) {
    entry->offering = true;
    ++offersInFlight_;
    ++heldBy_[entry->owner];
    offer_(entry, entry->flow);
}

void DNSFlowAdmission::offered(const Ticket& ticket, bool taken) {
    ticket->offering = false;
    --offersInFlight_;
    const auto found = std::find(held_.begin(), held_.end(), ticket);
    if (found == held_.end()) return unhold(ticket->owner);
    if (taken) {
        held_.erase(found);
        taken_.emplace(ticket->handle, ticket);
        // It had more places than it held at its last refusal.
        if (capacity_ && taken_.size() > *capacity_) capacity_.reset();
    } else if (ticket->own) {
        // The provider's own traffic is never taken; waiting would not change that.
        unhold(ticket->owner);
        held_.erase(found);
        ticket->handle->refuse();
    } else {
        unhold(ticket->owner);
        markWaited(*ticket);
        capacity_ = taken_.size();
    }
}

void DNSFlowAdmission::released(ListenerFlow& handle) {
    const auto found = taken_.find(&handle);
    if (found == taken_.end()) return;
    const auto entry = found->second;
    taken_.erase(found);
    if (entry->ending) --ending_;
    unhold(entry->owner);
}

// While flows wait for want of a place, one more of the provider's idle flows
// is ended each time it is needed: one place for each waiting flow that no
// free place or earlier end will serve. Those of the user who holds the most
// go first, the longest idle among them.
void DNSFlowAdmission::relievePressure() {
    if (!capacity_) return;
    const auto waiting = static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const Ticket& entry) {
        return entry->waited && !entry->offering && !entry->own;
    }));
    const auto coming = ending_ + std::min(freePlaces(), waiting);
    if (waiting <= coming) return;
    Ticket best;
    std::size_t bestHeld = 0;
    for (const auto& [handle, entry] : taken_) {
        if (entry->ending || !handle->idle()) continue;
        const auto held = heldBy(entry->owner);
        if (!best || held > bestHeld || (held == bestHeld && handle->idleSince() < best->handle->idleSince())) {
            best = entry;
            bestHeld = held;
        }
    }
    if (!best) return;
    best->ending = true;
    ++ending_;
    note_(Event::idleEnded);
    best->handle->endIdle();
}

void DNSFlowAdmission::clear() {
    held_.clear();
    taken_.clear();
    heldBy_.clear();
}

}  // namespace platform
