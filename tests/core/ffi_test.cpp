// The five provider entry points as a C caller sees them, over providers whose
// resolver uses the in-process fake Tor client: the order of each entry point's
// checks, the text and list rules, the limit of 16 providers, handle numbers,
// the health record and shutdown. Handles are process-wide and never reused, so
// the tests compare handle numbers with each other, never with fixed values;
// ctest runs every case in a process of its own.

#include "src/duskway.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/CoreCallbacks.h"
#include "tests/support/FakeTorCore.h"

namespace duskway {
namespace {

using namespace std::chrono_literals;
using test::CoreCallbacks;
using test::CoreConfig;
using test::FakeTorCore;

// Only a failing run lasts this long, because each wait polls and returns as soon as its condition
// holds.
constexpr auto kPatience = 20s;

// Gives 99 when the snapshot is refused. No caller waits for that number, so waitHealth goes on
// polling through a refusal instead of taking the zeroed record for a state.
std::uint32_t healthState(std::uint64_t handle) {
    duskway_provider_health record{};
    if (duskway_provider_health_snapshot(handle, 1, &record, sizeof record) != DUSKWAY_CODE_OK) return 99;
    return record.state;
}

// Polls every 5 ms until the state matches. A state that comes and goes between two polls is
// missed, so wait only for one that lasts, such as Tor ready. The state is compared before the
// clock is read, so even a late caller gets one look.
bool waitHealth(std::uint64_t handle, std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (healthState(handle) != state) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Installs the fake Tor client before a test body can create a provider, and lists in `live` the
// handles that the end of the test must shut down. A test that shuts a provider down itself has to
// take its handle out of `live`.
class FfiTest : public ::testing::Test {
protected:
    // Shuts down and waits for one provider at a time, while the callbacks object still exists to
    // receive the stopped callbacks. A handle that is already shut down would answer NOT_FOUND
    // here and end the loop early. The faults are read last, when each provider has delivered its
    // final callback.
    void TearDown() override {
        for (auto handle : live) {
            ASSERT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_OK) << handle;
            EXPECT_TRUE(callbacks.waitStopped(handle)) << handle;
        }
        EXPECT_EQ(callbacks.faults(), std::vector<std::string>{});
    }

    // Creates a provider that the test's end shuts down.
    std::uint64_t create(const CoreConfig& config = {}) {
        const auto record = config.record();
        std::uint64_t handle = 0;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns the handle. After a failed create the handle is 0, which keeps it out of `live`.
        EXPECT_EQ(duskway_provider_create(&record, &handle), DUSKWAY_CODE_OK);
        if (handle != 0) live.push_back(handle);
        return handle;
    }
    // For creates that may be refused. The caller chooses what `handle` holds beforehand, so it
    // can see what the call wrote there, and an accepted provider joins `live` just as in
    // create().
    std::int32_t tryCreate(const CoreConfig& config, std::uint64_t& handle) {
        const auto record = config.record();
        const auto code = duskway_provider_create(&record, &handle);
        if (code == DUSKWAY_CODE_OK) live.push_back(handle);
        return code;
    }
    // Shuts down and forgets a provider the test made.
    void stop(std::uint64_t handle) {
        // A failed ASSERT leaves this helper only; the calling test runs on and the handle stays
        // in `live`.
        ASSERT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_OK);
        ASSERT_TRUE(callbacks.waitStopped(handle));
        // Without this, TearDown would shut the same handle down a second time and fail on
        // NOT_FOUND.
        std::erase(live, handle);
    }

    // Declared first and so destroyed last, after the callbacks and the handle list.
    std::unique_ptr<FakeTorCore> core = FakeTorCore::install();
    CoreCallbacks callbacks;
    std::vector<std::uint64_t> live;
};

// ---- create ----

TEST_F(FfiTest, CreateRefusesNullPointersWithoutWriting) {
    const auto record = CoreConfig{}.record();
    // A marker value: a null record leaves it as it was, whereas the refusals in the tests below
    // store 0 in the handle.
    std::uint64_t handle = 77;
    EXPECT_EQ(duskway_provider_create(nullptr, &handle), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(duskway_provider_create(&record, nullptr), DUSKWAY_CODE_INVALID_ARGUMENT);
}

TEST_F(FfiTest, CreateAppliesTheRecordTextAndListRules) {
    using Change = std::function<void(CoreConfig&)>;
    // Each change is applied to a fresh default configuration, so the expected code comes from the
    // one rule that the change touches.
    struct Case {
        const char* name;
        Change change;
        std::int32_t code;
    };
    // Eleven bytes, so padding with 8,192 - 11 = 8,181 spaces gives a text of exactly the longest
    // accepted length, and one space more is refused. Some of the changes hold this string by
    // reference, so it has to outlive the table.
    const std::string host = "dns.example";
    const std::vector<Case> cases = {
        {"version 0", [](CoreConfig& c) { c.version = 0; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"version 2", [](CoreConfig& c) { c.version = 2; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"policy 2", [](CoreConfig& c) { c.policy = 2; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"text of 8,192 bytes", [&](CoreConfig& c) { c.torUpstreams = host + std::string(8'192 - host.size(), ' '); },
         DUSKWAY_CODE_OK},
        {"text of 8,193 bytes", [&](CoreConfig& c) { c.torUpstreams = host + std::string(8'193 - host.size(), ' '); },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"0 byte in a text", [](CoreConfig& c) { c.stateDirectory += std::string(1, '\0') + "x"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"overlong UTF-8", [](CoreConfig& c) { c.cacheDirectory += "\xC0\xAF"; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"surrogate in UTF-8", [](CoreConfig& c) { c.cacheDirectory += "\xED\xA0\x80"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"truncated UTF-8", [](CoreConfig& c) { c.torUpstreams += "\xE2\x82"; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"one entry and a final break", [&](CoreConfig& c) { c.torUpstreams = host + "\n"; }, DUSKWAY_CODE_OK},
        {"CRLF breaks", [&](CoreConfig& c) { c.torUpstreams = host + "\r\n" + host + ":5353\r\n"; }, DUSKWAY_CODE_OK},
        {"entry trimmed of Unicode white space", [&](CoreConfig& c) { c.torUpstreams = "\u3000" + host + "\u00A0"; },
         DUSKWAY_CODE_OK},
        {"blank line at the end", [&](CoreConfig& c) { c.torUpstreams = host + "\n\n"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"blank line of white space", [&](CoreConfig& c) { c.torUpstreams = host + "\n \t\n" + host; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"empty Tor list", [](CoreConfig& c) { c.torUpstreams.clear(); }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"unparsable Tor entry", [](CoreConfig& c) { c.torUpstreams = "dns.example:99999"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"33 Tor entries",
         [&](CoreConfig& c) {
             // Each entry ends with a break, and a final break adds no blank entry, so the list
             // has exactly 33 entries. At 33 * 12 = 396 bytes it is far below the length limit,
             // which leaves the count as the reason for the refusal.
             c.torUpstreams.clear();
             for (int i = 0; i < 33; ++i) c.torUpstreams += host + "\n";
         },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"direct list of one break", [](CoreConfig& c) { c.directUpstreams = "\n"; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"direct entry under strict", [](CoreConfig& c) { c.directUpstreams = "127.0.0.1:5353"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"enabled without direct entry", [](CoreConfig& c) { c.policy = DUSKWAY_POLICY_ENABLED; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"enabled with a direct entry",
         [](CoreConfig& c) {
             // The policy and the list have to change together: a direct entry under the strict
             // policy is refused, and so is the enabled policy without one.
             c.policy = DUSKWAY_POLICY_ENABLED;
             c.directUpstreams = "udp://127.0.0.1:5353\ntcp://[::1]:5353";
         },
         DUSKWAY_CODE_OK},
        {"direct entry that is a name",
         [](CoreConfig& c) {
             // With the policy enabled, a direct entry is allowed as such, so the refusal is about
             // its form: a host name, which the Tor list does accept.
             c.policy = DUSKWAY_POLICY_ENABLED;
             c.directUpstreams = "dns.example";
         },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"relative state folder", [](CoreConfig& c) { c.stateDirectory = "state"; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"same folders up to a trailing slash", [](CoreConfig& c) { c.cacheDirectory = c.stateDirectory + "/"; },
         DUSKWAY_CODE_INVALID_ARGUMENT},
        {"max_requests 4,097", [](CoreConfig& c) { c.maxRequests = 4'097; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"max_bytes 11", [](CoreConfig& c) { c.maxBytes = 11; }, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"largest limits",
         [](CoreConfig& c) {
             // The highest accepted values of both limits in one record; 4,097 requests are
             // refused in a case above.
             c.maxRequests = 4'096;
             c.maxBytes = 16'777'216;
         },
         DUSKWAY_CODE_OK},
    };
    for (const auto& [name, change, code] : cases) {
        CoreConfig config;
        change(config);
        // Neither 0 nor left alone by a refusal: the check below sees whether the call really
        // stored 0.
        std::uint64_t handle = 77;
        EXPECT_EQ(tryCreate(config, handle), code) << name;
        if (code == DUSKWAY_CODE_OK) {
            // Ends the provider before the next case, so that accepted cases do not pile up
            // towards the limit of 16.
            stop(handle);
        } else {
            EXPECT_EQ(handle, 0u) << name;
        }
    }
}

TEST_F(FfiTest, EmptyTextsAreNotRead) {
    CoreConfig config;
    auto record = config.record();
    // Length 0 with a null pointer is the empty text; with a length the pointer must be there.
    record.direct_upstreams = nullptr;
    // The null pointer is accepted because of this length. The same null pointer with length 4,
    // further down, is refused.
    record.direct_upstreams_len = 0;
    std::uint64_t handle = 0;
    ASSERT_EQ(duskway_provider_create(&record, &handle), DUSKWAY_CODE_OK);
    // This create goes round the helpers, so the handle has to be listed by hand for TearDown.
    live.push_back(handle);
    record.direct_upstreams_len = 4;
    std::uint64_t refused = 5;
    EXPECT_EQ(duskway_provider_create(&record, &refused), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(refused, 0u);
}

TEST_F(FfiTest, FailedStartsUseUpAHandleNumber) {
    const auto first = create();
    // Generation 0 passes the checks on the record and fails only in the start itself, by which
    // time a handle number has been taken.
    CoreConfig zero;
    zero.generation = 0;
    std::uint64_t refused = 0;
    EXPECT_EQ(tryCreate(zero, refused), DUSKWAY_CODE_INVALID_ARGUMENT);
    // Refused before the registry is reached: no number is used.
    CoreConfig bad_version;
    bad_version.version = 3;
    EXPECT_EQ(tryCreate(bad_version, refused), DUSKWAY_CODE_INVALID_ARGUMENT);
    const auto second = create();
    // If the first handle is 5, the failed start takes 6, the bad version takes none and the
    // second provider gets 7.
    EXPECT_EQ(second, first + 2);
}

TEST_F(FfiTest, SixteenProvidersAtMost) {
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(create());
    // Creates that succeed one after another get consecutive numbers, which the last check of this
    // test builds on.
    for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[i - 1] + 1);

    std::uint64_t refused = 9;
    EXPECT_EQ(tryCreate({}, refused), DUSKWAY_CODE_BUSY);
    EXPECT_EQ(refused, 0u);
    // The record is judged before the limit, the start's own checks after it.
    CoreConfig bad_version;
    bad_version.version = 0;
    EXPECT_EQ(tryCreate(bad_version, refused), DUSKWAY_CODE_INVALID_ARGUMENT);
    CoreConfig zero;
    zero.generation = 0;
    // The same record gives INVALID_ARGUMENT in FailedStartsUseUpAHandleNumber. With all 16 places
    // taken, the limit answers first and the generation is not looked at.
    EXPECT_EQ(tryCreate(zero, refused), DUSKWAY_CODE_BUSY);

    // A place is free only once the stopped callback has returned.
    ASSERT_EQ(callbacks.shutdown(handles[0]), DUSKWAY_CODE_OK);
    // Done before the wait, so that TearDown does not shut this handle down again even if the wait
    // fails and ends the test.
    std::erase(live, handles[0]);
    ASSERT_TRUE(callbacks.waitStopped(handles[0]));
    std::uint64_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::int32_t code = DUSKWAY_CODE_BUSY;
    // waitStopped may return while the stopped callback is still on its way out, and until it has
    // returned a create can still answer BUSY. Any other code ends the loop and is judged by the
    // assertion after it.
    while (code == DUSKWAY_CODE_BUSY && std::chrono::steady_clock::now() < deadline) {
        code = tryCreate({}, next);
        if (code == DUSKWAY_CODE_BUSY) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(code, DUSKWAY_CODE_OK);
    // Neither the Busy creates nor the refused ones used a number.
    EXPECT_EQ(next, handles.back() + 1);
}

// ---- submit and cancel ----

TEST_F(FfiTest, SubmitChecksInOrder) {
    const auto handle = create();
    // Handle numbers rise one by one, so a number this far ahead has not been given out.
    const auto unknown = handle + 1000;
    const std::vector<std::uint8_t> big(70'000, 0);
    // Twelve bytes is the shortest query length accepted, so calls with this query are refused for
    // another reason than its length.
    const std::vector<std::uint8_t> query(12, 0);
    std::uint64_t request = 5;
    auto callback = &CoreCallbacks::onResponse;

    // The place for the request number is required, even with a known handle and a query of valid
    // length.
    EXPECT_EQ(duskway_provider_submit(handle, query.data(), query.size(), 1, callback, nullptr),
              DUSKWAY_CODE_INVALID_ARGUMENT);
    // Two things are wrong here, the handle and the missing callback. INVALID_ARGUMENT rather than
    // NOT_FOUND shows that the callback is judged before the handle.
    EXPECT_EQ(duskway_provider_submit(unknown, query.data(), query.size(), 1, nullptr, &request),
              DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(request, 0u);

    // The first case pairs an unknown handle with too long a query and expects NOT_FOUND: the
    // handle is judged before the length. The other cases use the live handle, so only the bytes
    // can be at fault.
    struct Case {
        const char* name;
        std::uint64_t handle;
        const std::uint8_t* wire;
        std::size_t length;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"unknown handle, 70,000 bytes", unknown, big.data(), big.size(), DUSKWAY_CODE_NOT_FOUND},
        {"70,000 bytes", handle, big.data(), big.size(), DUSKWAY_CODE_INVALID_ARGUMENT},
        {"65,536 bytes", handle, big.data(), 65'536, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"11 bytes", handle, query.data(), 11, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"0 bytes without a pointer", handle, nullptr, 0, DUSKWAY_CODE_INVALID_ARGUMENT},
        {"12 bytes without a pointer", handle, nullptr, 12, DUSKWAY_CODE_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        // Set again for each case, so that the 0 checked below was written by this very call.
        request = 5;
        EXPECT_EQ(duskway_provider_submit(c.handle, c.wire, c.length, 1, callback, &request), c.code) << c.name;
        EXPECT_EQ(request, 0u) << c.name;
    }
    EXPECT_EQ(duskway_provider_cancel(unknown, 1), DUSKWAY_CODE_NOT_FOUND);
    // The handle is known but has admitted nothing yet, so here NOT_FOUND speaks of the request.
    EXPECT_EQ(duskway_provider_cancel(handle, 1), DUSKWAY_CODE_NOT_FOUND);
    // Nothing was admitted, so nothing may be called back.
    EXPECT_TRUE(callbacks.responses().empty());
}

TEST_F(FfiTest, AnswerOverTorAndCancel) {
    const auto handle = create();
    // Before Tor is ready a request fails at once, and the answer expected below would not come.
    ASSERT_TRUE(waitHealth(handle, DUSKWAY_HEALTH_TOR_READY));

    std::uint64_t answered = 0;
    ASSERT_EQ(callbacks.submit(handle, core->answeredQuery("host.example", 0x4242), &answered), DUSKWAY_CODE_OK);
    // Request numbers start at 1 for each provider.
    EXPECT_EQ(answered, 1u);
    ASSERT_TRUE(callbacks.waitResponses(1));
    auto answer = callbacks.responseFor(handle, answered);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, DUSKWAY_CODE_OK);
    EXPECT_EQ(answer->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR));
    // This test sets no generation, so 7 is the default of CoreConfig, carried through to the
    // response.
    EXPECT_EQ(answer->generation, 7u);
    ASSERT_GE(answer->wire.size(), 12u);
    // A DNS message begins with its 16-bit ID, so 0x4242 shows as two bytes of 0x42 and ties the
    // answer to this query.
    EXPECT_EQ(answer->wire[0], 0x42);
    EXPECT_EQ(answer->wire[1], 0x42);
    // Once its response has been delivered, a request is no longer known, so there is nothing left
    // to cancel.
    EXPECT_EQ(duskway_provider_cancel(handle, answered), DUSKWAY_CODE_NOT_FOUND);

    std::uint64_t slow = 0;
    ASSERT_EQ(callbacks.submit(handle, core->silentQuery("slow.example", 0x5151), &slow), DUSKWAY_CODE_OK);
    EXPECT_EQ(duskway_provider_cancel(handle, slow), DUSKWAY_CODE_OK);
    EXPECT_EQ(duskway_provider_cancel(handle, slow), DUSKWAY_CODE_OK);
    ASSERT_TRUE(callbacks.waitResponses(2));
    auto cancelled = callbacks.responseFor(handle, slow);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, DUSKWAY_CODE_CANCELLED);
    EXPECT_EQ(duskway_provider_cancel(handle, slow), DUSKWAY_CODE_NOT_FOUND);
}

// ---- health ----

TEST_F(FfiTest, HealthRecordIsExactlyThirtyTwoBytes) {
    // A bootstrap that hangs holds the provider in the starting state, so the state checked below
    // cannot change while the test runs.
    core->network().setBootstrapOutcome(test::FakeTorNetwork::Hang{});
    CoreConfig config;
    // Eight different bytes, so a cut or reordered generation would show.
    config.generation = 0x1122334455667788;
    const auto handle = create(config);
    const auto unknown = handle + 1000;

    duskway_provider_health record{};
    EXPECT_EQ(duskway_provider_health_snapshot(handle, 2, &record, sizeof record), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(duskway_provider_health_snapshot(handle, 1, &record, 31), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(duskway_provider_health_snapshot(handle, 1, nullptr, 32), DUSKWAY_CODE_INVALID_ARGUMENT);
    // The arguments are judged before the handle.
    EXPECT_EQ(duskway_provider_health_snapshot(unknown, 1, &record, 31), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(duskway_provider_health_snapshot(unknown, 1, &record, sizeof record), DUSKWAY_CODE_NOT_FOUND);

    std::uint8_t buffer[64];
    // Fills the buffer with a pattern. The call is told it has 64 bytes, and the pattern shows
    // afterwards which of them it wrote.
    std::memset(buffer, 0xAB, sizeof buffer);
    ASSERT_EQ(duskway_provider_health_snapshot(handle, 1, reinterpret_cast<duskway_provider_health*>(buffer), 64),
              DUSKWAY_CODE_OK);
    duskway_provider_health written;
    std::memcpy(&written, buffer, sizeof written);
    EXPECT_EQ(written.version, 1u);
    EXPECT_EQ(written.size, 32u);
    EXPECT_EQ(written.generation, 0x1122334455667788u);
    EXPECT_EQ(written.state, static_cast<std::uint32_t>(DUSKWAY_HEALTH_STARTING));
    for (auto byte : written.reserved) EXPECT_EQ(byte, 0);
    // A larger size is accepted, but only the 32 bytes of the record are written: bytes 32 to 63
    // keep the pattern.
    for (std::size_t i = 32; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAB) << i;

    // Ready once the bootstrap ends and the health check is answered.
    core->network().setBootstrapOutcome(test::FakeTorNetwork::Succeed{});
    EXPECT_TRUE(waitHealth(handle, DUSKWAY_HEALTH_TOR_READY));
}

// ---- shutdown ----

TEST_F(FfiTest, ShutdownOnceThenTheHandleIsGone) {
    const auto handle = create();
    // Refused for want of a callback, and without effect: the same handle still admits the request
    // below.
    EXPECT_EQ(duskway_provider_shutdown(handle, 1, nullptr), DUSKWAY_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(callbacks.shutdown(handle + 1000), DUSKWAY_CODE_NOT_FOUND);

    std::uint64_t request = 0;
    // The fake does not answer this query, so the request is still open when the shutdown arrives.
    ASSERT_EQ(callbacks.submit(handle, core->silentQuery("slow.example", 1), &request), DUSKWAY_CODE_OK);
    ASSERT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_OK);
    std::erase(live, handle);
    // Gone at once for every entry point, while the provider still finishes.
    EXPECT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_NOT_FOUND);
    EXPECT_EQ(callbacks.submit(handle, core->silentQuery("slow.example", 2)), DUSKWAY_CODE_NOT_FOUND);
    EXPECT_EQ(duskway_provider_cancel(handle, request), DUSKWAY_CODE_NOT_FOUND);
    duskway_provider_health record{};
    EXPECT_EQ(duskway_provider_health_snapshot(handle, 1, &record, sizeof record), DUSKWAY_CODE_NOT_FOUND);

    ASSERT_TRUE(callbacks.waitStopped(handle));
    // Needs no wait of its own, because the stopped callback comes after the provider's responses.
    auto cancelled = callbacks.responseFor(handle, request);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, DUSKWAY_CODE_CANCELLED);
    // The second shutdown, refused above, brings no callback of its own.
    EXPECT_EQ(callbacks.stoppedCount(handle), 1);
}

}  // namespace
}  // namespace duskway
