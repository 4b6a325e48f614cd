// The listener's admission on its own, with the test as the provider and the
// clock: which waiting flow takes a place, when a waiting flow is dropped, and
// which of the provider's idle flows is ended for waiting ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/DNSFlowAdmission.h"

namespace dns_flow_admission_test {

using namespace std::chrono_literals;
using platform::DNSFlowAdmission;
using Clock = DNSFlowAdmission::Clock;
using Event = DNSFlowAdmission::Event;

constexpr auto kHeldTime = 4s;
const Clock::time_point kStart{1h};

// One flow as the admission drives it: what it was told, and since when it has
// had nothing to do (no value: busy). An ended flow still says it is idle, so
// that only the admission's own book keeps it from being ended twice.
class FakeFlow final : public platform::NEAppProxyFlow, public platform::ListenerFlow {
public:
    explicit FakeFlow(std::string flowName) : name(std::move(flowName)) {}
    void closeReadWithError(platform::NEFlowError) override {}
    void closeWriteWithError(platform::NEFlowError) override {}
    bool idle() const override { return quietSince.has_value(); }
    Clock::time_point idleSince() const override { return quietSince.value_or(Clock::time_point{}); }
    void endIdle() override { ++endedIdle; }
    void refuse() override { refused = true; }
    void shutdown() override {}

    const std::string name;
    std::optional<Clock::time_point> quietSince;
    int endedIdle = 0;
    bool refused = false;
};

// The admission as the listener drives it: every change is followed by a
// service call at the test's time; offers wait until the test answers them.
class Book {
public:
    Book()
        : admission(
              kHeldTime,
              [this](const DNSFlowAdmission::Ticket& ticket, const std::shared_ptr<platform::NEAppProxyFlow>& flow) {
                  offers.push_back({ticket, dynamic_cast<FakeFlow&>(*flow).name});
              },
              [this](Event event) { ++events[event]; }) {}

    // A new flow of `owner`; `identify` false leaves its owner unknown.
    FakeFlow& arrive(const std::string& name, uid_t owner, bool identify = true, bool own = false) {
        auto flow = std::make_shared<FakeFlow>(name);
        tickets[name] = admission.arrive(flow, *flow, now);
        flows[name] = flow;
        if (identify) admission.identified(tickets[name], owner, own);
        admission.service(now);
        return *flow;
    }
    void identify(const std::string& name, uid_t owner) {
        admission.identified(tickets.at(name), owner, false);
        admission.service(now);
    }
    // Answers the oldest open offer and names its flow.
    std::string answer(bool taken) {
        if (offers.empty()) return "(no offer)";
        const auto offer = offers.front();
        offers.pop_front();
        admission.offered(offer.ticket, taken);
        admission.service(now);
        return offer.name;
    }
    void release(const std::string& name) {
        admission.released(*flows.at(name));
        admission.service(now);
    }
    // The flows offered and not yet answered, oldest first.
    std::vector<std::string> open() const {
        std::vector<std::string> names;
        for (const auto& offer : offers) names.push_back(offer.name);
        return names;
    }
    // The provider takes one flow of each owner in `held`, then refuses every
    // flow of `waiting`: it has as many places as `held`, and they all wait.
    void fill(const std::vector<uid_t>& held, const std::vector<std::pair<std::string, uid_t>>& waiting) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            arrive("held" + std::to_string(i), held[i]);
            ASSERT_EQ(answer(true), "held" + std::to_string(i));
        }
        for (const auto& [name, owner] : waiting) arrive(name, owner);
        while (!offers.empty()) answer(false);
        ASSERT_EQ(events[Event::waited], static_cast<int>(waiting.size()));
    }
    FakeFlow& flow(const std::string& name) { return *flows.at(name); }

    struct Offer {
        DNSFlowAdmission::Ticket ticket;
        std::string name;
    };
    Clock::time_point now = kStart;
    std::deque<Offer> offers;
    std::map<Event, int> events;
    std::map<std::string, std::shared_ptr<FakeFlow>> flows;
    std::map<std::string, DNSFlowAdmission::Ticket> tickets;
    DNSFlowAdmission admission;
};

TEST(DNSFlowAdmission, AFreedPlaceGoesToTheUserWhoHoldsFewestThenToTheOldestWaitingFlow) {
    struct Case {
        const char* rule;
        std::vector<uid_t> held;                             // the provider's places, by owner
        std::vector<std::pair<std::string, uid_t>> waiting;  // in arrival order
        std::vector<std::string> released;                   // places freed one after the other
        std::vector<std::string> offered;                    // what the freed places are offered to
    };
    const std::vector<Case> cases = {
        {"a later flow of a user who holds nothing goes before one of the user holding every place",
         {1, 1},
         {{"same-user", 1}, {"other-user", 2}},
         {"held0"},
         {"other-user"}},
        {"between users who hold as many, the flow that waited longest",
         {3, 3},
         {{"older", 1}, {"newer", 2}},
         {"held0"},
         {"older"}},
        {"places freed together go to different users: an offer in flight counts as held",
         {3, 3},
         {{"first-of-1", 1}, {"second-of-1", 1}, {"only-of-2", 2}},
         {"held0", "held1"},
         {"first-of-1", "only-of-2"}},
        {"the user's own flows of one kind come in arrival order",
         {2},
         {{"one", 1}, {"two", 1}, {"three", 1}},
         {"held0"},
         {"one"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        Book book;
        book.fill(test.held, test.waiting);
        for (const auto& name : test.released) book.release(name);
        EXPECT_EQ(book.open(), test.offered);
    }
}

TEST(DNSFlowAdmission, AFlowIsOfferedOnlyOnceItsOwnerIsKnownAndOwnTrafficIsDroppedAtItsRefusal) {
    Book book;
    book.arrive("unknown-owner", 1, false);
    EXPECT_TRUE(book.open().empty()) << "no offer before the lookup";
    book.identify("unknown-owner", 1);
    EXPECT_EQ(book.open(), std::vector<std::string>{"unknown-owner"});
    ASSERT_EQ(book.answer(true), "unknown-owner");

    auto& own = book.arrive("own-traffic", 1, true, true);
    ASSERT_EQ(book.answer(false), "own-traffic");
    EXPECT_TRUE(own.refused) << "refused for good, not kept to wait";
    EXPECT_EQ(book.events[Event::waited], 0);
    EXPECT_FALSE(book.admission.waiting());
}

TEST(DNSFlowAdmission, AWaitingFlowIsDroppedOnceItHasWaitedTheHeldTime) {
    struct Case {
        const char* rule;
        Clock::duration waited;
        bool offerInFlight;
        bool identified;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"just short of the held time it still waits", kHeldTime - 1ms, false, true, false},
        {"at the held time it is dropped", kHeldTime, false, true, true},
        {"an owner lookup that outlasts the wait does not keep it", kHeldTime + 1s, false, false, true},
        {"an offer in flight keeps it until the provider answers", kHeldTime + 1s, true, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        Book book;
        if (test.identified) {
            book.fill({1}, {{"waiting", 2}});
        } else {
            book.arrive("waiting", 2, false);
        }
        auto& flow = book.flow("waiting");
        if (test.offerInFlight) {
            book.release("held0");
            ASSERT_EQ(book.open(), std::vector<std::string>{"waiting"});
        }
        book.now += test.waited;
        book.admission.service(book.now);
        EXPECT_EQ(flow.refused, test.dropped);
        EXPECT_EQ(book.events[Event::expired], test.dropped ? 1 : 0);
        EXPECT_EQ(book.admission.waiting(), !test.dropped);
    }
}

TEST(DNSFlowAdmission, WithEveryPlaceTakenFlowsWaitCountedOnceUntilAReleaseOrAProbe) {
    Book book;
    book.fill({1, 2}, {{"first", 1}, {"second", 2}});
    for (int round = 0; round < 3; ++round) book.admission.service(book.now);
    EXPECT_TRUE(book.open().empty()) << "no place is free";
    EXPECT_EQ(book.events[Event::waited], 2) << "each waiting flow counted once";

    // A probe tries one flow beyond the known places; the provider may have room again.
    book.admission.service(book.now, true);
    EXPECT_EQ(book.open(), std::vector<std::string>{"first"});
    ASSERT_EQ(book.answer(true), "first");
    // It took more than it held at its last refusal: its places are unknown
    // again, so the next waiting flow is offered at once.
    EXPECT_EQ(book.open(), std::vector<std::string>{"second"});
    ASSERT_EQ(book.answer(false), "second");
    EXPECT_TRUE(book.open().empty()) << "three places now, all taken";
    book.release("held0");
    EXPECT_EQ(book.open(), std::vector<std::string>{"second"});
}

TEST(DNSFlowAdmission, AnIdleFlowIsEndedForEachWaitingFlowThatNoPlaceWillServe) {
    struct Held {
        uid_t owner;
        std::optional<Clock::duration> idleFor;  // none: a query is in progress
    };
    struct Case {
        const char* rule;
        std::vector<Held> held;
        std::size_t waiting;
        std::vector<std::string> ended;  // held flows, named by their place
    };
    const std::vector<Case> cases = {
        {"the user who holds most loses a flow before a longer idle one of another user",
         {{1, 10s}, {1, 20s}, {2, 60s}},
         1,
         {"held1"}},
        {"among one user's flows, the longest idle", {{1, 5s}, {1, 30s}, {1, 10s}}, 1, {"held1"}},
        {"one end per waiting flow, and no more", {{1, 10s}, {2, 20s}, {3, 30s}}, 2, {"held2", "held1"}},
        {"a flow with a query in progress is never ended", {{1, std::nullopt}, {2, 1s}}, 2, {"held1"}},
        {"nothing idle, nothing ended", {{1, std::nullopt}}, 1, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        Book book;
        std::vector<uid_t> owners;
        for (const auto& held : test.held) owners.push_back(held.owner);
        std::vector<std::pair<std::string, uid_t>> waiting;
        for (std::size_t i = 0; i < test.waiting; ++i) waiting.emplace_back("waiting" + std::to_string(i), 9);
        book.fill(owners, waiting);
        for (std::size_t i = 0; i < test.held.size(); ++i) {
            if (test.held[i].idleFor) book.flow("held" + std::to_string(i)).quietSince = kStart - *test.held[i].idleFor;
        }
        // Each service looks again; an end already coming counts as a place.
        for (int round = 0; round < 3; ++round) book.admission.service(book.now);
        std::vector<std::string> ended;
        for (std::size_t i = 0; i < test.held.size(); ++i) {
            for (int end = 0; end < book.flow("held" + std::to_string(i)).endedIdle; ++end) {
                ended.push_back("held" + std::to_string(i));
            }
        }
        std::sort(ended.begin(), ended.end());
        auto expected = test.ended;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ended, expected);
        EXPECT_EQ(book.events[Event::idleEnded], static_cast<int>(test.ended.size()));
        EXPECT_TRUE(book.open().empty()) << "an ended flow frees its place only once the provider releases it";
    }
}

TEST(DNSFlowAdmission, IdleFlowsAreEndedOnlyAfterARefusalAndEachEndCountsUntilItsRelease) {
    Book book;
    auto& held = book.arrive("held", 1);
    ASSERT_EQ(book.answer(true), "held");
    held.quietSince = kStart - 1min;
    book.arrive("unrefused", 2);
    EXPECT_EQ(held.endedIdle, 0) << "the provider has refused nothing: its places are not known to be full";
    ASSERT_EQ(book.answer(false), "unrefused");
    EXPECT_EQ(held.endedIdle, 1);
    // Its release frees the place for the waiting flow.
    book.release("held");
    EXPECT_EQ(book.open(), std::vector<std::string>{"unrefused"});
    ASSERT_EQ(book.answer(true), "unrefused");
    // The end is over with the release: the next waiting flow ends another idle one.
    book.flow("unrefused").quietSince = kStart;
    book.arrive("later", 3);
    EXPECT_EQ(book.flow("unrefused").endedIdle, 1);
    EXPECT_EQ(book.events[Event::idleEnded], 2);
}

}  // namespace dns_flow_admission_test
