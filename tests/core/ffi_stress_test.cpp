// Many callers at once on the C entry points, over providers on the fake Tor
// client: submits, cancels, health reads, shutdowns and creates race each other
// on several threads. Whatever the interleaving, every admitted request gets
// exactly one response callback, a refused one none, every accepted shutdown one
// stopped callback after all of its provider's responses, and the callback
// promises of the C interface hold. Built for the sanitizer runs (ThreadSanitizer
// included); the amount of work is fixed, not timed.

#include "src/duskway.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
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

constexpr int kProviders = 3;
constexpr int kCallersPerProvider = 3;
constexpr int kAdmitsPerCaller = 40;

TEST(FfiStress, CallersRaceSubmitCancelHealthAndShutdown) {
    auto core = FakeTorCore::install();
    CoreCallbacks callbacks;
    const auto answered = core->answeredQuery("host.example", 0x1111);
    const auto silent = core->silentQuery("slow.example", 0x2222);

    CoreConfig config;
    config.maxRequests = 8;
    config.maxBytes = 8 * 40;  // below what 8 of the longer queries need: the byte budget refuses some too
    std::vector<std::uint64_t> handles;
    for (int p = 0; p < kProviders; ++p) {
        const auto record = config.record();
        std::uint64_t handle = 0;
        ASSERT_EQ(duskway_provider_create(&record, &handle), DUSKWAY_CODE_OK);
        handles.push_back(handle);
    }
    // Answers need Tor ready; until then requests fail at once.
    for (auto handle : handles) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        duskway_provider_health record{};
        while (std::chrono::steady_clock::now() < deadline &&
               (duskway_provider_health_snapshot(handle, 1, &record, sizeof record) != DUSKWAY_CODE_OK ||
                record.state != DUSKWAY_HEALTH_TOR_READY)) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(record.state, static_cast<std::uint32_t>(DUSKWAY_HEALTH_TOR_READY)) << handle;
    }

    std::mutex accepted_mutex;
    std::set<std::uint64_t> shut_down;
    std::atomic<int> unexpected_codes{0};
    // Requests admitted per provider; its shutdown waits for half of what its callers want.
    std::vector<std::atomic<int>> admitted_count(kProviders);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kProviders; ++p) {
        const auto handle = handles[p];
        for (int c = 0; c < kCallersPerProvider; ++c) {
            threads.emplace_back([&, handle, p, c] {
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                int mine = 0;
                bool gone = false;
                for (int i = 0; mine < kAdmitsPerCaller && !gone && std::chrono::steady_clock::now() < deadline; ++i) {
                    std::uint64_t request = 0;
                    const bool slow = (i + c) % 3 == 0;
                    const auto& query = slow ? silent : answered;
                    const auto code = callbacks.submit(handle, query, &request);
                    gone = code == DUSKWAY_CODE_NOT_FOUND || code == DUSKWAY_CODE_CLOSED;
                    if (code == DUSKWAY_CODE_BUSY) std::this_thread::yield();
                    if (code == DUSKWAY_CODE_OK) {
                        ++mine;
                        ++admitted_count[p];
                        // Slow ones always, so that they do not hold every place.
                        if (slow || i % 4 == 0) {
                            const auto cancelled = duskway_provider_cancel(handle, request);
                            if (cancelled != DUSKWAY_CODE_OK && cancelled != DUSKWAY_CODE_NOT_FOUND &&
                                cancelled != DUSKWAY_CODE_CLOSED) {
                                ++unexpected_codes;
                            }
                        }
                    } else if (code != DUSKWAY_CODE_BUSY && code != DUSKWAY_CODE_CLOSED &&
                               code != DUSKWAY_CODE_NOT_FOUND) {
                        ++unexpected_codes;
                    }
                    duskway_provider_health record{};
                    const auto health = duskway_provider_health_snapshot(handle, 1, &record, sizeof record);
                    if (health == DUSKWAY_CODE_OK) {
                        if (record.state > DUSKWAY_HEALTH_STOPPED || record.size != 32) ++unexpected_codes;
                    } else if (health != DUSKWAY_CODE_NOT_FOUND) {
                        ++unexpected_codes;
                    }
                }
            });
        }
        // Two threads race to shut the provider down midway; exactly one wins.
        for (int s = 0; s < 2; ++s) {
            threads.emplace_back([&, handle, p] {
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (admitted_count[p] < kCallersPerProvider * kAdmitsPerCaller / 2 &&
                       std::chrono::steady_clock::now() < deadline) {
                    duskway_provider_health record{};
                    (void)duskway_provider_health_snapshot(handle, 1, &record, sizeof record);
                    std::this_thread::yield();
                }
                const auto code = callbacks.shutdown(handle);
                if (code == DUSKWAY_CODE_OK) {
                    std::lock_guard lock(accepted_mutex);
                    if (!shut_down.insert(handle).second) ++unexpected_codes;
                } else if (code != DUSKWAY_CODE_NOT_FOUND) {
                    ++unexpected_codes;
                }
            });
        }
    }
    // Meanwhile providers come and go beside them.
    threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
            const auto record = config.record();
            std::uint64_t handle = 0;
            const auto code = duskway_provider_create(&record, &handle);
            if (code == DUSKWAY_CODE_BUSY) continue;
            if (code != DUSKWAY_CODE_OK) {
                ++unexpected_codes;
                continue;
            }
            (void)callbacks.submit(handle, silent);
            if (callbacks.shutdown(handle) != DUSKWAY_CODE_OK) ++unexpected_codes;
            std::lock_guard lock(accepted_mutex);
            shut_down.insert(handle);
        }
    });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(unexpected_codes.load(), 0);
    for (auto handle : shut_down) EXPECT_TRUE(callbacks.waitStopped(handle)) << handle;
    for (auto handle : handles) EXPECT_EQ(shut_down.count(handle), 1u) << handle;

    // Exactly one response per admitted request, and only for those.
    const auto admitted = callbacks.admitted();
    const auto counts = callbacks.countsPerRequest();
    EXPECT_EQ(counts.size(), admitted.size());
    for (const auto& key : admitted) {
        auto found = counts.find(key);
        EXPECT_EQ(found == counts.end() ? 0 : found->second, 1) << key.first << "/" << key.second;
    }
    for (auto handle : shut_down) EXPECT_EQ(callbacks.stoppedCount(handle), 1) << handle;
    EXPECT_EQ(callbacks.faults(), std::vector<std::string>{});
    EXPECT_FALSE(admitted.empty());
}

}  // namespace
}  // namespace duskway
