/*
 * Tests the bridge between C++ callers and the resolver core's C functions, with a scripted fake
 * in place of the core. The create tests send configurations through validation and the creation
 * queue, then look at the record the core received or at the failure. The bridge tests submit and
 * shut down on handles made by the fake and follow the closures: the bridge files a closure under
 * a key, gives the core that key as its context, and the callback naming the key removes the entry
 * and runs the closure. Callbacks come from a provider thread, so a test drains the handle before
 * it reads what was recorded.
 */
#include "DuskwayProvider/ProviderCABI.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/FakeResolverCore.h"

namespace duskway {
namespace provider_cabi_test {

using test::FakeResolverCore;
using Configuration = ProviderCABI::Configuration;
using Policy = Configuration::Policy;
using Health = ProviderRuntimeOwner::Health;

constexpr auto kDeadline = std::chrono::seconds(10);

// Filled by position, so the order here has to be the one CoreFunctions expects.
ProviderCABI::CoreFunctions fakeCore() {
    return {&FakeResolverCore::create, &FakeResolverCore::submit, &FakeResolverCore::cancel,
            &FakeResolverCore::healthSnapshot, &FakeResolverCore::shutdown};
}

// Valid as it stands, so a case that changes one field is accepted or refused for that field
// alone. The last list, the direct upstreams, is empty because strict refuses a direct entry.
Configuration strictConfiguration() {
    return Configuration{Policy::strict, 7, "/var/duskway/state", "/var/duskway/cache", {"dns.example:53"}, {}};
}

// The policy and the direct entry change together: enabled without a direct entry is refused, and
// so is strict with one.
Configuration enabledConfiguration() {
    auto c = strictConfiguration();
    c.policy = Policy::enabled;
    c.directUpstreams = {"udp://127.0.0.1:53"};
    return c;
}

std::vector<std::string> entries(std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back("host" + std::to_string(i) + ":53");
    return list;
}

// A joined Tor list of exactly `bytes` bytes in 32 entries.
std::vector<std::string> torListOfBytes(std::size_t bytes) {
    // For 8192 bytes the text is 8161: 31 entries of 255 bytes and a last one of 256, plus 31
    // newlines. For 8193 the last entry has 257. Below 63 bytes some entries would be empty, and
    // below 31 the subtraction would wrap.
    const std::size_t text = bytes - 31;  // 31 newlines between 32 entries
    std::vector<std::string> list(32, std::string(text / 32, 'a'));
    list.back() += std::string(text % 32, 'b');
    return list;
}

// The thread name has to be taken inside the completion, since the waiting test runs on a
// different thread.
struct Created {
    ProviderCABI::CreationResult result;
    std::string threadName;
};

// Turns the asynchronous create into a blocking call. The closure shares ownership of the promise,
// so a completion that arrives after the timeout still has a live promise to set.
Created createAndWait(Configuration configuration) {
    auto promise = std::make_shared<std::promise<Created>>();
    auto future = promise->get_future();
    ProviderCABI::create(fakeCore(), std::move(configuration), [promise](ProviderCABI::CreationResult result) {
        // Linux limits a thread name to 15 bytes and a terminating NUL, which fills this buffer
        // exactly.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        promise->set_value(Created{std::move(result), name});
    });
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "create never completed";
        // A failure result lets the caller's own assertions end the test instead of blocking for
        // good in future.get().
        return Created{unexpected(ProviderCABI::CreationFailure::status(-1)), ""};
    }
    return future.get();
}

// Shuts the owner down and waits for its completion, so that nothing of it
// outlives the test.
void stopAndWait(const std::shared_ptr<ProviderRuntimeOwner>& owner) {
    // Shared with the completion for the same reason as in createAndWait: the wait below can give
    // up before the completion runs.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The return value says only that the shutdown was accepted; the future says that it has
    // finished. A failed assertion leaves this helper and not the calling test.
    ASSERT_EQ(owner->shutdown(5.0, {}, [done] { done->set_value(); }), 0);
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
}

// One named change to strictConfiguration(). The acceptance test uses the type too, with changes
// that stay within the bounds.
struct InvalidCase {
    const char* name;
    std::function<void(Configuration&)> change;
};

TEST(ProviderCABICreate, RefusesInvalidConfigurationsWithoutCallingTheCore) {
    // The three spellings of the same folder all normalise to the state directory, for example
    // /var/duskway/x/../state to /var/duskway/state, so comparing the raw texts would miss them.
    // The strings with a NUL pass their length explicitly, because construction from a literal
    // alone would stop at the NUL. The long path is a slash and 8192 letters, 8193 bytes and so
    // one over the limit.
    const std::vector<InvalidCase> cases = {
        {"generation 0", [](Configuration& c) { c.generation = 0; }},
        {"relative state path", [](Configuration& c) { c.stateDirectory = "state"; }},
        {"relative cache path", [](Configuration& c) { c.cacheDirectory = "cache"; }},
        {"same folder through ./", [](Configuration& c) { c.cacheDirectory = "/var/duskway/./state"; }},
        {"same folder with a trailing /", [](Configuration& c) { c.cacheDirectory = "/var/duskway/state/"; }},
        {"same folder through ..", [](Configuration& c) { c.cacheDirectory = "/var/duskway/x/../state"; }},
        {"NUL in a path", [](Configuration& c) { c.stateDirectory = std::string("/var/s\0x", 8); }},
        {"path over 8192 bytes", [](Configuration& c) { c.stateDirectory = "/" + std::string(8192, 's'); }},
        {"invalid UTF-8 in an entry", [](Configuration& c) { c.torUpstreams = {"dns\xff.example"}; }},
        {"NUL in an entry", [](Configuration& c) { c.torUpstreams = {std::string("a\0b", 3)}; }},
        {"no Tor entry", [](Configuration& c) { c.torUpstreams = {}; }},
        {"33 Tor entries", [](Configuration& c) { c.torUpstreams = entries(33); }},
        {"joined Tor list of 8193 bytes", [](Configuration& c) { c.torUpstreams = torListOfBytes(8193); }},
        {"strict with a direct entry", [](Configuration& c) { c.directUpstreams = {"127.0.0.1"}; }},
        {"enabled without a direct entry", [](Configuration& c) { c.policy = Policy::enabled; }},
        {"33 direct entries",
         [](Configuration& c) {
             // The policy changes as well, or strict would refuse the list for having direct
             // entries at all and the count would go untested.
             c.policy = Policy::enabled;
             c.directUpstreams = entries(33);
         }},
        {"blank Tor entry",
         [](Configuration& c) {
             // One good entry does not make up for a blank one. The blank mixes a space, a tab and
             // the no-break space U+00A0, so a test for ASCII spaces alone would let it through.
             c.torUpstreams = {"a:53", " \t\u00a0"};
         }},
        {"empty Tor entry", [](Configuration& c) { c.torUpstreams = {""}; }},
        {"Tor entry with CR", [](Configuration& c) { c.torUpstreams = {"a:53\r"}; }},
        {"Tor entry smuggling a second line", [](Configuration& c) { c.torUpstreams = {"a:53\nb:53"}; }},
        {"direct entry smuggling a second line",
         [](Configuration& c) {
             // Entries are joined with newlines for the core, so an entry holding a newline would
             // arrive there as two.
             c.policy = Policy::enabled;
             c.directUpstreams = {"127.0.0.1\n127.0.0.2"};
         }},
        {"blank direct entry",
         [](Configuration& c) {
             c.policy = Policy::enabled;
             c.directUpstreams = {"  "};
         }},
        {"maxRequests 0", [](Configuration& c) { c.maxRequests = 0; }},
        {"maxRequests 4097", [](Configuration& c) { c.maxRequests = 4097; }},
        {"maxBytes 11", [](Configuration& c) { c.maxBytes = 11; }},
        {"maxBytes 16777217", [](Configuration& c) { c.maxBytes = 16'777'217; }},
        {"negative maxBytes", [](Configuration& c) { c.maxBytes = -1; }},
    };
    FakeResolverCore core;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a fresh copy, so no earlier change carries over.
        auto configuration = strictConfiguration();
        testCase.change(configuration);
        auto created = createAndWait(configuration);
        ASSERT_FALSE(created.result.has_value());
        EXPECT_EQ(created.result.error(), ProviderCABI::CreationFailure::invalidConfiguration());
    }
    // Counted after the whole loop: validation has to refuse every case before the core is
    // reached.
    EXPECT_EQ(core.createCalls(), 0u);
}

TEST(ProviderCABICreate, AcceptsTheBoundsAndHandsTheRuntimeToAnOwner) {
    // These cases sit on the accepted side of the limits tested above: 32 entries against 33, 8192
    // joined bytes against 8193, 1 to 4096 requests, 12 to 16777216 bytes. The state2 path shows
    // that folders are compared whole, since a prefix match would take it for the state folder.
    const std::vector<InvalidCase> cases = {
        {"strict, no direct entry", [](Configuration&) {}},
        {"enabled with one direct entry", [](Configuration& c) { c = enabledConfiguration(); }},
        {"32 Tor entries", [](Configuration& c) { c.torUpstreams = entries(32); }},
        {"32 direct entries",
         [](Configuration& c) {
             c = enabledConfiguration();
             c.directUpstreams = entries(32);
         }},
        {"joined Tor list of 8192 bytes", [](Configuration& c) { c.torUpstreams = torListOfBytes(8192); }},
        {"paths differing only below a shared prefix",
         [](Configuration& c) { c.cacheDirectory = "/var/duskway/state2"; }},
        {"maxRequests 1 and maxBytes 12",
         [](Configuration& c) {
             c.maxRequests = 1;
             c.maxBytes = 12;
         }},
        {"maxRequests 4096 and maxBytes 16777216",
         [](Configuration& c) {
             c.maxRequests = 4096;
             c.maxBytes = 16'777'216;
         }},
    };
    FakeResolverCore core;
    std::size_t calls = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto configuration = strictConfiguration();
        testCase.change(configuration);
        auto created = createAndWait(configuration);
        ASSERT_TRUE(created.result.has_value());
        // The count rises by exactly one per case, so an accepted configuration reaches the core
        // once, without a retry.
        EXPECT_EQ(core.createCalls(), ++calls);
        const auto& owner = *created.result;
        EXPECT_EQ(owner->handle(), core.lastHandle());
        EXPECT_EQ(owner->generation(), configuration.generation);
        // The owner is stopped before the next case creates another, so lastHandle() is compared
        // with one live runtime at a time.
        stopAndWait(owner);
    }
}

TEST(ProviderCABICreate, FillsTheRecordWithPrivateCopiesOfTheTexts) {
    FakeResolverCore core;
    auto configuration = enabledConfiguration();
    // Eight different bytes, so a truncated value or swapped halves would show in the record.
    configuration.generation = 0x1122334455667788u;
    configuration.torUpstreams = {"a:53", "b:53"};
    configuration.directUpstreams = {"udp://127.0.0.1", "tcp://[::1]:5353"};
    configuration.maxRequests = 16;
    configuration.maxBytes = 262'144;
    auto created = createAndWait(configuration);
    ASSERT_TRUE(created.result.has_value());

    auto record = core.lastConfig();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, 1u);
    EXPECT_EQ(record->policy, 1u);
    EXPECT_EQ(record->generation, 0x1122334455667788u);
    EXPECT_EQ(record->stateDirectory, "/var/duskway/state");
    EXPECT_EQ(record->cacheDirectory, "/var/duskway/cache");
    // Four bytes, a newline and four bytes make 9: the separator stands between entries, with none
    // at the end and no NUL counted.
    EXPECT_EQ(record->torUpstreams, std::string("a:53\nb:53", 9));
    EXPECT_EQ(record->directUpstreams, "udp://127.0.0.1\ntcp://[::1]:5353");
    EXPECT_EQ(record->maxRequests, 16u);
    EXPECT_EQ(record->maxBytes, 262'144u);
    stopAndWait(*created.result);

    // A second create with the other policy shows that the record is filled anew and keeps no
    // direct text from the enabled one.
    auto strict = createAndWait(strictConfiguration());
    ASSERT_TRUE(strict.result.has_value());
    EXPECT_EQ(core.lastConfig()->policy, 0u);
    EXPECT_EQ(core.lastConfig()->directUpstreams, "");
    stopAndWait(*strict.result);
}

TEST(ProviderCABICreate, CompletesOnItsOwnCreationQueue) {
    FakeResolverCore core;
    auto created = createAndWait(strictConfiguration());
    ASSERT_TRUE(created.result.has_value());
    // Thread names keep 15 bytes of the queue's label.
    EXPECT_EQ(created.threadName, std::string("duskway.provider-cabi.create").substr(0, 15));
    stopAndWait(*created.result);
}

TEST(ProviderCABICreate, ReportsTheCoresRefusalAndAnOkWithoutHandle) {
    FakeResolverCore core;
    // The scripted outcome applies to the next create alone. The core's code has to come back
    // inside the failure unchanged.
    core.scriptNextCreate(FakeResolverCore::CreateOutcome::refuse, DUSKWAY_CODE_RUNTIME_FAILURE);
    auto refused = createAndWait(strictConfiguration());
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(), ProviderCABI::CreationFailure::status(DUSKWAY_CODE_RUNTIME_FAILURE));

    // An OK status without a handle leaves nothing for an owner to hold, so the bridge has to turn
    // it into an internal failure.
    core.scriptNextCreate(FakeResolverCore::CreateOutcome::okWithoutHandle);
    auto noHandle = createAndWait(strictConfiguration());
    ASSERT_FALSE(noHandle.result.has_value());
    EXPECT_EQ(noHandle.result.error(), ProviderCABI::CreationFailure::status(DUSKWAY_CODE_INTERNAL));

    // Nothing is scripted here: a plain create succeeds after two failures, so neither of them
    // leaves the creation queue stuck.
    auto fine = createAndWait(strictConfiguration());
    EXPECT_TRUE(fine.result.has_value());
    EXPECT_EQ(core.createCalls(), 3u);
    stopAndWait(*fine.result);
}

TEST(ProviderCABIPolicy, RawValuesRunStrictThenEnabled) {
    EXPECT_EQ(Configuration::policyFromRaw(0), Policy::strict);
    EXPECT_EQ(Configuration::policyFromRaw(1), Policy::enabled);
    // An unknown raw value gives no policy at all instead of falling back to one of the two.
    EXPECT_EQ(Configuration::policyFromRaw(2), std::nullopt);
}

// The bridge alone against the fake core, with a handle made by the core.
class ProviderCABIBridge : public ::testing::Test {
protected:
    // Asks the fake directly and bypasses ProviderCABI::create, so no owner stands between the
    // test and what the bridge does.
    std::uint64_t createProvider() { return core_.startProvider(kGeneration); }

    // The arguments of one response call. length is the value reported by the core and may differ
    // from wire.size(): 40 gives 40 kept bytes, 100 gives 64, and 70,000 gives none.
    struct Call {
        std::uintptr_t context;
        std::uint64_t request;
        std::uint64_t generation;
        std::int32_t code;
        std::uint32_t route;
        std::int64_t length;
        std::vector<std::uint8_t> wire;  // the first bytes, at most 64
        bool hadPointer;
    };

    // A response closure that records its calls; `alive` expires when the
    // bridge releases the closure.
    ProviderRuntimeABI::ResponseCallback recorder(std::shared_ptr<int>& alive) {
        // The test's pointer counts as one and the copy in the closure adds to it, so a use count
        // of 1 means that no copy of the closure is left. Calling recorder again with the same
        // variable starts a new count.
        alive = std::make_shared<int>(0);
        return [this, sentinel = alive](std::uintptr_t context, std::uint64_t request, std::uint64_t generation,
                                        std::int32_t code, std::uint32_t route, const std::uint8_t* wire,
                                        std::int64_t length) {
            // The closure runs on the provider thread while the test may be reading through
            // calls().
            std::lock_guard lock(mutex_);
            // Bytes are read only when the length is one an answer can have.
            const auto kept = wire && length <= 65'535 ? std::min<std::int64_t>(length, 64) : 0;
            calls_.push_back(Call{context, request, generation, code, route, length,
                                  std::vector<std::uint8_t>(wire, wire + kept), wire != nullptr});
        };
    }

    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    static constexpr std::uint64_t kGeneration = 9;
    FakeResolverCore core_;
    ProviderCABI bridge_{fakeCore()};
    // Twelve bytes is the shortest query that gets through; the refusal test sends 11.
    const std::vector<std::uint8_t> query_ = std::vector<std::uint8_t>(12, 0x42);
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(ProviderCABIBridge, AnAnswerBeforeSubmitReturnsReachesTheClosureOnceWithTheCallersContext) {
    const auto handle = createProvider();
    const std::vector<std::uint8_t> answer(40, 0x24);
    // The callback runs while submit is still inside the core, so the closure has to be registered
    // before the core is called. Registered afterwards, it would miss this answer.
    core_.answerBeforeSubmitReturns([&](const FakeResolverCore::Admitted&) {
        return FakeResolverCore::Answer{DUSKWAY_CODE_OK, DUSKWAY_ROUTE_DIRECT, answer};
    });
    std::shared_ptr<int> alive;
    // Starts at a value the fake does not assign here, so the later check for 1 shows that submit
    // wrote the number.
    std::uint64_t request = 99;
    ASSERT_EQ(bridge_.submit(handle, query_, 555, recorder(alive), request), DUSKWAY_CODE_OK);
    EXPECT_EQ(request, 1u);

    auto made = calls();  // the fake returned only after the callback had returned
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].context, 555u);
    EXPECT_NE(core_.lastSubmitContext(), 555u);  // the core sees a registry key, never the caller's value
    EXPECT_EQ(made[0].request, 1u);
    EXPECT_EQ(made[0].generation, kGeneration);
    EXPECT_EQ(made[0].route, DUSKWAY_ROUTE_DIRECT);
    EXPECT_EQ(made[0].wire, answer);
    EXPECT_TRUE(alive.use_count() == 1) << "the entry is gone once called";

    // The same key again (a duplicate from the core) finds nothing.
    core_.fireRaw(handle, {core_.lastSubmitContext(), 1, kGeneration, DUSKWAY_CODE_OK, 1, answer, {}});
    // Without the drain the count below could be read before the duplicate had been handled, and
    // would prove nothing.
    ASSERT_TRUE(core_.drain(handle));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ProviderCABIBridge, PassesFailuresAndLengthsThroughUnchanged) {
    const auto handle = createProvider();
    std::shared_ptr<int> alive;
    std::uint64_t request = 0;
    ASSERT_EQ(bridge_.submit(handle, query_, 1, recorder(alive), request), DUSKWAY_CODE_OK);
    const auto key = core_.lastSubmitContext();
    // Deliberately odd values: the bridge judges nothing, the owner does.
    core_.fireRaw(handle, {key, 77, 1234, DUSKWAY_CODE_FAILED, 9, std::vector<std::uint8_t>(3, 1), 70'000});
    ASSERT_TRUE(core_.drain(handle));
    auto made = calls();
    // The pointer covers 3 bytes while the length says 70,000. The recorder keeps no bytes above
    // 65,535, so the mismatch is seen without reading past the buffer.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].request, 77u);
    EXPECT_EQ(made[0].generation, 1234u);
    EXPECT_EQ(made[0].code, DUSKWAY_CODE_FAILED);
    EXPECT_EQ(made[0].route, 9u);
    EXPECT_EQ(made[0].length, 70'000);
    EXPECT_TRUE(made[0].hadPointer);
}

TEST_F(ProviderCABIBridge, ARefusedSubmitLeavesNoEntry) {
    const auto handle = createProvider();
    // Each refusal moves the closure into submit, so the bridge's entry is the one place that
    // could still hold it afterwards.
    const std::vector<std::pair<const char*, std::function<std::int32_t(ProviderRuntimeABI::ResponseCallback)>>>
        refusals = {
            {"unknown handle",
             [&](auto callback) {
                 // Preset to 5 to show that a refused submit resets the number to 0 and does not
                 // leave the old value behind.
                 std::uint64_t request = 5;
                 auto status = bridge_.submit(handle + 100, query_, 1, std::move(callback), request);
                 EXPECT_EQ(request, 0u);
                 return status;
             }},
            {"11-byte query",
             [&](auto callback) {
                 std::uint64_t request = 0;
                 return bridge_.submit(handle, std::vector<std::uint8_t>(11, 0), 1, std::move(callback), request);
             }},
            {"busy core",
             [&](auto callback) {
                 core_.refuseNextSubmit(DUSKWAY_CODE_BUSY);
                 std::uint64_t request = 0;
                 return bridge_.submit(handle, query_, 1, std::move(callback), request);
             }},
        };
    // Matched to refusals by index, so both lists must keep the same order and length.
    const std::int32_t expected[] = {DUSKWAY_CODE_NOT_FOUND, DUSKWAY_CODE_INVALID_ARGUMENT, DUSKWAY_CODE_BUSY};
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].first);
        std::shared_ptr<int> alive;
        EXPECT_EQ(refusals[i].second(recorder(alive)), expected[i]);
        EXPECT_EQ(alive.use_count(), 1) << "the closure is released with its entry";
        // A callback that names the refused key later does nothing.
        core_.fireRaw(handle, {core_.lastSubmitContext(), 1, kGeneration, DUSKWAY_CODE_CANCELLED, 0, {}, {}});
        ASSERT_TRUE(core_.drain(handle));
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(ProviderCABIBridge, StoppedCallbackDropsOnlyThatHandlesPendingAnswers) {
    const auto first = createProvider();
    const auto second = createProvider();
    core_.loseAnswersOnNextShutdown();  // so that the first handle's entries are still there at the barrier
    std::shared_ptr<int> firstAlive, secondAlive;
    std::uint64_t request = 0;
    ASSERT_EQ(bridge_.submit(first, query_, 10, recorder(firstAlive), request), DUSKWAY_CODE_OK);
    const auto firstKey = core_.lastSubmitContext();
    ASSERT_EQ(bridge_.submit(second, query_, 20, recorder(secondAlive), request), DUSKWAY_CODE_OK);

    // Held by shared pointer because the stopped closure runs on the provider thread; the test
    // reads it after the drain.
    auto stoppedContexts = std::make_shared<std::vector<std::uintptr_t>>();
    ASSERT_EQ(bridge_.shutdown(first, 30, [stoppedContexts](std::uintptr_t c) { stoppedContexts->push_back(c); }),
              DUSKWAY_CODE_OK);
    ASSERT_TRUE(core_.drain(first));
    ASSERT_EQ(*stoppedContexts, std::vector<std::uintptr_t>{30});
    EXPECT_EQ(firstAlive.use_count(), 1) << "dropped uncalled by the barrier";
    EXPECT_GT(secondAlive.use_count(), 1) << "another handle's entry stays";

    // A late answer for the dropped entry does nothing; the other handle still answers.
    core_.fireRaw(first, {firstKey, 1, kGeneration, DUSKWAY_CODE_CANCELLED, 0, {}, {}});
    ASSERT_TRUE(core_.drain(first));
    // The second handle's own entry is still filed, so its answer arrives. Context 20 in the
    // recorded call tells it from the first handle's 10.
    ASSERT_TRUE(core_.answer(second, 1, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, std::vector<std::uint8_t>(12, 7)}));
    ASSERT_TRUE(core_.drain(second));
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].context, 20u);
    EXPECT_EQ(bridge_.shutdown(second, 31, [](std::uintptr_t) {}), DUSKWAY_CODE_OK);
    ASSERT_TRUE(core_.drain(second));
}

TEST_F(ProviderCABIBridge, ACallbackOfTheOtherKindRemovesTheEntryUncalled) {
    const auto handle = createProvider();
    std::shared_ptr<int> alive;
    std::uint64_t request = 0;
    ASSERT_EQ(bridge_.submit(handle, query_, 1, recorder(alive), request), DUSKWAY_CODE_OK);
    const auto responseKey = core_.lastSubmitContext();
    // Keys of both kinds share one registry, so an entry has to know its kind. A mismatch must not
    // run the closure with the wrong arguments, and it still uses the entry up.
    ProviderCABI::stopped(responseKey);  // a stopped call naming a response entry
    EXPECT_EQ(alive.use_count(), 1);

    // Holding back the real stopped call gives the test time to name the shutdown key in a
    // response first; otherwise the real call might remove the entry before that.
    core_.holdStoppedCallback();
    bool stoppedCalled = false;
    ASSERT_EQ(bridge_.shutdown(handle, 2, [&](std::uintptr_t) { stoppedCalled = true; }), DUSKWAY_CODE_OK);
    const auto stoppedKey = core_.lastShutdownContext();
    ProviderCABI::response(stoppedKey, 1, kGeneration, DUSKWAY_CODE_CANCELLED, 0, nullptr, 0);
    core_.releaseStopped(handle);  // the real stopped call now finds nothing
    ASSERT_TRUE(core_.drain(handle));
    EXPECT_FALSE(stoppedCalled);
    EXPECT_TRUE(calls().empty());
}

TEST_F(ProviderCABIBridge, ARefusedShutdownLeavesNoEntry) {
    const auto handle = createProvider();
    auto alive = std::make_shared<int>(0);
    core_.refuseNextShutdown(DUSKWAY_CODE_RUNTIME_FAILURE);
    EXPECT_EQ(bridge_.shutdown(handle, 1, [alive](std::uintptr_t) {}), DUSKWAY_CODE_RUNTIME_FAILURE);
    // The temporary closure is gone after the call, so a count of 1 means that the bridge kept no
    // copy. The same check follows for a handle the core does not know.
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(bridge_.shutdown(handle + 100, 1, [alive](std::uintptr_t) {}), DUSKWAY_CODE_NOT_FOUND);
    EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(ProviderCABIBridge, CancelPassesThroughUnchanged) {
    const auto handle = createProvider();
    std::shared_ptr<int> alive;
    std::uint64_t request = 0;
    ASSERT_EQ(bridge_.submit(handle, query_, 1, recorder(alive), request), DUSKWAY_CODE_OK);
    // Cancelling also completes the query: its closure gets one call with the cancelled code and
    // no bytes. A second cancel therefore finds no such request.
    EXPECT_EQ(bridge_.cancel(handle, request), DUSKWAY_CODE_OK);
    ASSERT_TRUE(core_.drain(handle));
    EXPECT_EQ(bridge_.cancel(handle, request), DUSKWAY_CODE_NOT_FOUND);
    EXPECT_EQ(bridge_.cancel(handle + 100, request), DUSKWAY_CODE_NOT_FOUND);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].code, DUSKWAY_CODE_CANCELLED);
    EXPECT_FALSE(calls()[0].hadPointer);
}

TEST_F(ProviderCABIBridge, HealthReadsOnlyAWellFormedRecordOfTheRightGeneration) {
    const auto handle = createProvider();
    // Builds a well-formed ready record and applies one change, so a case that reads as
    // unavailable does so because of that field. The size is 32, and the 12 reserved bytes fill
    // positions 20 to 31.
    auto record = [](auto change) {
        duskway_provider_health r{};
        r.version = 1;
        r.size = 32;
        r.generation = kGeneration;
        r.state = DUSKWAY_HEALTH_TOR_READY;
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        duskway_provider_health record;
        Health expected;
    };
    // The first four cases are valid states; state 4 and the malformed records fall back to
    // unavailable. Setting reserved[0] and reserved[11] tests both ends of the reserved bytes, so
    // a check that stops one short would fail.
    const std::vector<Case> cases = {
        {"ready", record([](auto&) {}), Health::torReady},
        {"unavailable", record([](auto& r) { r.state = 0; }), Health::unavailable},
        {"starting", record([](auto& r) { r.state = 1; }), Health::starting},
        {"stopped", record([](auto& r) { r.state = 3; }), Health::stopped},
        {"state 4", record([](auto& r) { r.state = 4; }), Health::unavailable},
        {"other generation", record([](auto& r) { r.generation = kGeneration + 1; }), Health::unavailable},
        {"version 2", record([](auto& r) { r.version = 2; }), Health::unavailable},
        {"size 31", record([](auto& r) { r.size = 31; }), Health::unavailable},
        {"byte 20 set", record([](auto& r) { r.reserved[0] = 1; }), Health::unavailable},
        {"byte 31 set", record([](auto& r) { r.reserved[11] = 0x80; }), Health::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core_.setHealth(handle, c.record);
        EXPECT_EQ(bridge_.health(handle, kGeneration), c.expected);
    }
    EXPECT_EQ(bridge_.health(handle + 100, kGeneration), Health::unavailable) << "unknown handle";
}

TEST_F(ProviderCABIBridge, AThrowingClosureNeverUnwindsIntoTheCore) {
    const auto handle = createProvider();
    std::uint64_t request = 0;
    // The generic parameter pack lets one closure serve both the response and the stopped
    // signature.
    auto throwing = [](auto...) { throw std::runtime_error("closure failed"); };
    ASSERT_EQ(bridge_.submit(handle, query_, 1, throwing, request), DUSKWAY_CODE_OK);
    // An exception that left the callback would pass through the core's thread and end the
    // process, so the bridge has to catch it. The shutdown after it repeats this for the stopped
    // callback.
    ASSERT_TRUE(core_.answer(handle, request, {DUSKWAY_CODE_OK, DUSKWAY_ROUTE_TOR, query_}));
    ASSERT_EQ(bridge_.shutdown(handle, 2, throwing), DUSKWAY_CODE_OK);
    // The provider thread is still there to run what comes next.
    EXPECT_TRUE(core_.drain(handle));
    EXPECT_TRUE(core_.stopped(handle));
}

TEST_F(ProviderCABIBridge, ExhaustedKeysRefuseWithoutCallingTheCore) {
    const auto handle = createProvider();
    // The next key is max - 1, which the first submit takes. That leaves max, which is not handed
    // out, so later calls are refused as busy instead of wrapping round to keys that may still be
    // in use.
    ProviderCABI::setNextKeyForTesting(std::numeric_limits<std::uintptr_t>::max() - 1);
    std::shared_ptr<int> alive;
    std::uint64_t request = 0;
    ASSERT_EQ(bridge_.submit(handle, query_, 1, recorder(alive), request), DUSKWAY_CODE_OK);
    EXPECT_EQ(core_.lastSubmitContext(), std::numeric_limits<std::uintptr_t>::max() - 1);
    EXPECT_EQ(bridge_.submit(handle, query_, 2, recorder(alive), request), DUSKWAY_CODE_BUSY);
    EXPECT_EQ(alive.use_count(), 1);
    // Shutdown draws from the same keys as submit, so it is refused as well.
    EXPECT_EQ(bridge_.shutdown(handle, 3, [](std::uintptr_t) {}), DUSKWAY_CODE_BUSY);
    // The one call is the first submit. Both refusals came from the bridge before the core was
    // asked.
    EXPECT_EQ(core_.submitCalls(), 1u);
    EXPECT_EQ(core_.shutdownCalls(), 0u);
}

}  // namespace provider_cabi_test
}  // namespace duskway
