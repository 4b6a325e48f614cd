// The bridge and the runtime owner over the resolver core linked into the
// program, whose providers use the in-process fake Tor client: create on the
// creation queue, Tor readiness, one answered query and a shutdown that ends
// with the owner's completion.

#include "DuskwayProvider/ProviderCABI.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/FakeTorCore.h"

namespace duskway {
namespace provider_cabi_core_test {

using namespace std::chrono_literals;
using Configuration = ProviderCABI::Configuration;
using Health = ProviderRuntimeOwner::Health;

// Upper bound for each wait on its own, not for the whole test.
constexpr auto kPatience = 20s;

TEST(ProviderCABICore, OwnerAnswersOverTheLinkedCoreAndStops) {
    auto core = test::FakeTorCore::install();
    Configuration configuration{Configuration::Policy::strict,
                                11,
                                "/var/lib/duskway-test/state",
                                "/var/lib/duskway-test/cache",
                                {"dns.example"},
                                {}};
    configuration.maxRequests = 16;
    configuration.maxBytes = 262'144;

    std::promise<ProviderCABI::CreationResult> created;
    ProviderCABI::create(configuration,
                         [&](ProviderCABI::CreationResult result) { created.set_value(std::move(result)); });
    auto future = created.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result.has_value());
    auto owner = *result;
    EXPECT_EQ(owner->generation(), 11u);

    // Readiness is polled, since create may complete before Tor is ready. The loop ends on
    // readiness or on the deadline, and the assertion after it tells the two apart.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (owner->health() != Health::torReady && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(owner->health(), Health::torReady);

    std::promise<ProviderRuntimeOwner::Result> answered;
    // Both bytes of the ID are 0x3c, so the checks on wire[0] and wire[1] hold whatever the byte
    // order; a DNS reply repeats the query's ID in its first two bytes.
    const auto query = core->answeredQuery("host.example", 0x3c3c, "127.0.0.5");
    auto context =
        owner->submit(query, [&](ProviderRuntimeOwner::Result outcome) { answered.set_value(std::move(outcome)); });
    // A context means that the query was admitted; its outcome arrives separately through the
    // closure.
    ASSERT_TRUE(context.has_value());
    auto answer_future = answered.get_future();
    ASSERT_EQ(answer_future.wait_for(kPatience), std::future_status::ready);
    auto answer = answer_future.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->generation, 11u);
    EXPECT_EQ(answer->route, static_cast<std::uint32_t>(DUSKWAY_ROUTE_TOR));
    // A DNS header takes 12 bytes, so this also makes the two reads below valid.
    ASSERT_GE(answer->wire.size(), 12u);
    EXPECT_EQ(answer->wire[0], 0x3c);
    EXPECT_EQ(answer->wire[1], 0x3c);

    std::promise<void> stopped;
    // Returning 0 means that the shutdown was accepted, not that it has ended. Health is read
    // after the completion, when the owner must report stopped.
    ASSERT_EQ(owner->shutdown(5.0, {}, [&] { stopped.set_value(); }), 0);
    ASSERT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(owner->health(), Health::stopped);
}

}  // namespace provider_cabi_core_test
}  // namespace duskway
