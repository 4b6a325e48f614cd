/*
 * Tests the preference watcher against a real folder, with changes made by a real store, chmod and
 * plain file writes. The watcher's callback raises a counter under a mutex, and the test body
 * waits on that counter with a deadline, so the callback may come from another thread. The retry
 * period given to the watcher picks what is tested: 3600 seconds leaves only notification in time,
 * while 0.02 seconds lets a missing folder be found soon.
 */
#include "Platform/NetworkExtension/DNSProxyPreferenceWatcher.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "tests/support/TemporaryFolder.h"

namespace dns_proxy_preference_watcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceStore;
using platform::DNSProxyPreferenceWatcher;

class ChangeCounter {
public:
    void changed() {
        std::lock_guard lock(mutex_);
        ++count_;
        signal_.notify_all();
    }
    // Waits, with a deadline, until more than `seen` changes were told.
    bool waitBeyond(int seen, std::chrono::milliseconds deadline = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate is also tested before sleeping, so a change told before this call still
        // counts; on timeout the result is false if nothing new came.
        return signal_.wait_for(lock, deadline, [&] { return count_ > seen; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    int count_ = 0;
};

class WatcherTest : public ::testing::Test {
protected:
    duskway::testing::TemporaryFolder parent_{"watch"};
    // Each test decides when root appears. It is built from parent_, which must stay declared
    // before it.
    fs::path root = parent_.path() / "system";
    ChangeCounter counter;
};

TEST_F(WatcherTest, SavesRemovalsAndModeChangesAreToldAtOnce) {
    DNSProxyPreferenceStore store(root);
    ASSERT_TRUE(store.save(DNSProxyPreference{}).has_value());
    // A long retry period: only inotify can tell these changes in time.
    DNSProxyPreferenceWatcher watcher(
        root, [&] { counter.changed(); }, 3600.0);
    ASSERT_TRUE(watcher.isWatching());

    // Read before the save: taken afterwards, it could already include the change, and the wait
    // would run out.
    int seen = counter.count();
    ASSERT_TRUE(store.save(DNSProxyPreference{true, {}, {}}).has_value());
    ASSERT_TRUE(counter.waitBeyond(seen));

    seen = counter.count();
    ::chmod(store.file().c_str(), 0666);
    ASSERT_TRUE(counter.waitBeyond(seen));

    seen = counter.count();
    ASSERT_TRUE(store.remove().has_value());
    ASSERT_TRUE(counter.waitBeyond(seen));
}

TEST_F(WatcherTest, OtherFilesInTheFolderAreNotAChange) {
    fs::create_directory(root);
    DNSProxyPreferenceWatcher watcher(
        root, [&] { counter.changed(); }, 3600.0);
    ASSERT_TRUE(watcher.isWatching());
    std::ofstream(root / "unrelated.txt") << "x";
    // Then a real change: had the unrelated file been told, the count would be 2.
    DNSProxyPreferenceStore store(root);
    ASSERT_TRUE(store.save(DNSProxyPreference{}).has_value());
    ASSERT_TRUE(counter.waitBeyond(0));
    EXPECT_EQ(counter.count(), 1);
}

TEST_F(WatcherTest, AFolderThatAppearsLaterIsFoundAndWatched) {
    DNSProxyPreferenceWatcher watcher(
        root, [&] { counter.changed(); }, 0.02);
    EXPECT_FALSE(watcher.isWatching());
    fs::create_directory(root);
    ASSERT_TRUE(counter.waitBeyond(0));
    EXPECT_TRUE(watcher.isWatching());

    // Removed and made again: still watched afterwards.
    fs::remove(root);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // waitBeyond serves here as a sleep of at most 20 ms that ends early on a change; both loops
    // share one 5-second deadline.
    while (watcher.isWatching() && std::chrono::steady_clock::now() < deadline)
        counter.waitBeyond(counter.count(), 20ms);
    EXPECT_FALSE(watcher.isWatching());
    fs::create_directory(root);
    while (!watcher.isWatching() && std::chrono::steady_clock::now() < deadline)
        counter.waitBeyond(counter.count(), 20ms);
    ASSERT_TRUE(watcher.isWatching());
    const int seen = counter.count();
    ASSERT_TRUE(DNSProxyPreferenceStore(root).save(DNSProxyPreference{}).has_value());
    EXPECT_TRUE(counter.waitBeyond(seen));
}

TEST_F(WatcherTest, NothingIsToldAfterTheWatcherIsGone) {
    fs::create_directory(root);
    {
        DNSProxyPreferenceWatcher watcher(
            root, [&] { counter.changed(); }, 3600.0);
    }
    ASSERT_TRUE(DNSProxyPreferenceStore(root).save(DNSProxyPreference{}).has_value());
    // The full 100 ms must pass with the count still at 0; the watcher's scope ended before the
    // save.
    EXPECT_FALSE(counter.waitBeyond(0, 100ms));
}

}  // namespace dns_proxy_preference_watcher_test
