#pragma once
// Which of the listener's flows the provider is offered, and when: the book of
// the provider's places per local user, the queue of flows that wait for one,
// and the end of idle flows when waiting ones need their places.
//
// The provider's places are learnt from its refusals: how many flows it held
// when it last refused one. A new flow waits behind those already waiting and
// is offered once its owner is known; one offer goes out for each free place,
// the oldest flow of the user who holds the fewest places first (offers in
// flight count as held, so that places freed together go to different users
// where they can). A flow that waits heldTime is refused. While flows wait and
// no place is free, the provider's idle flows are ended one by one as places
// are needed, those of the user who holds the most first, then the longest
// idle.
//
// Confined to the listener's I/O thread; it never waits and reads no clock:
// every call that depends on time is told the time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace platform {

class DNSFlowAdmission {
public:
    using Clock = std::chrono::steady_clock;

    // The admission's record of one flow, from its arrival until the provider
    // releases it or it is refused.
    struct Entry;
    using Ticket = std::shared_ptr<Entry>;

    // Hands `flow` to the provider; the answer comes back through offered().
    using Offer = std::function<void(const Ticket& ticket, const std::shared_ptr<NEAppProxyFlow>& flow)>;
    enum class Event {
        waited,     // a flow found no place and waits (once per flow)
        expired,    // a flow waited heldTime and was refused
        idleEnded,  // one of the provider's idle flows was ended for waiting ones
    };
    using Note = std::function<void(Event event)>;

    DNSFlowAdmission(Clock::duration heldTime, Offer offer, Note note);
    ~DNSFlowAdmission();
    DNSFlowAdmission(const DNSFlowAdmission&) = delete;
    DNSFlowAdmission& operator=(const DNSFlowAdmission&) = delete;

    // A new flow waits behind those already waiting; `handle` is the same flow
    // as the listener drives it. Kept alive until released or refused.
    Ticket arrive(std::shared_ptr<NEAppProxyFlow> flow, ListenerFlow& handle, Clock::time_point now);
    // Its owner is known, and whether it is the provider's own traffic: it may
    // be offered from now on.
    void identified(const Ticket& ticket, std::optional<uid_t> owner, bool own);
    // The provider's answer to an offer.
    void offered(const Ticket& ticket, bool taken);
    // The provider closed a flow it had taken: its place is free.
    void released(ListenerFlow& handle);

    // Refuses the flows that have waited heldTime, makes an offer for every
    // free place and ends an idle flow where waiting ones need a place.
    // `probe` lets one offer go beyond the known places: the provider may
    // have refused for reasons that pass without a release.
    void service(Clock::time_point now, bool probe = false);

    // Flows wait: service() is worth calling again later.
    bool waiting() const noexcept { return !held_.empty(); }
    std::size_t offersInFlight() const noexcept { return offersInFlight_; }

    // Forgets every flow (the listener stops).
    void clear();

private:
    void expireHeld(Clock::time_point now);
    void offerNext(bool probe);
    Ticket nextToOffer() const;
    void offer(const Ticket& entry);
    std::size_t freePlaces() const;
    void relievePressure();
    std::size_t heldBy(const std::optional<uid_t>& owner) const;
    void unhold(const std::optional<uid_t>& owner);
    void markWaited(Entry& entry);

    const Clock::duration heldTime_;
    const Offer offer_;
    const Note note_;

    // Flows that wait for the provider, in arrival order, and those it holds.
    std::list<Ticket> held_;
    std::unordered_map<ListenerFlow*, Ticket> taken_;
    // The provider's flows and the offers in flight, per owner: the fairness
    // between users counts both.
    std::map<std::optional<uid_t>, std::size_t> heldBy_;
    std::size_t offersInFlight_ = 0;
    // How many flows the provider held when it last refused one: the places
    // it has. Unknown until a refusal, and again once it takes more.
    std::optional<std::size_t> capacity_;
    // The provider's flows being ended for waiting ones, not yet released.
    std::size_t ending_ = 0;
};

}  // namespace platform
