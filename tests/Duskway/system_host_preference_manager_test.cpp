// The production preference manager on a temporary system root: the same store
// file and code the extension reads, reached from worker-thread completions.
#include "Duskway/HostPreferenceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/NetworkExtension/NEDNSProxyManager.h"
#include "Platform/Tor/TorClient.h"

namespace system_host_preference_manager_test {

using duskway::HostPreferenceManager;
using duskway::SystemHostPreferenceManager;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceStore;
using platform::NEDNSProxyManager;
using platform::NEDNSProxyProviderProtocol;
using platform::NSError;
using platform::PropertyValue;

using Kind = platform::DNSProxyPreferenceError::Kind;

// The error the manager reports for a store failure of this kind (compared by domain and code).
NSError storeError(Kind kind) { return platform::makeNSError({kind, 0, ""}); }

// A completion's answer; every wait has a deadline.
std::optional<NSError> await(const std::function<void(HostPreferenceManager::Completion)>& operation) {
    // A std::function must be copyable and a promise is not, so the completion holds it through a
    // shared pointer. That also keeps the promise alive for an answer that comes after the
    // deadline. A promise takes one value, so a second answer would make set_value throw.
    auto answer = std::make_shared<std::promise<std::optional<NSError>>>();
    auto future = answer->get_future();
    operation([answer](std::optional<NSError> error) { answer->set_value(std::move(error)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 10 s";
        // Returned as an error so that a caller expecting success fails as well, instead of taking
        // the timeout for an empty answer.
        return NSError{"test", -1, "no answer"};
    }
    return future.get();
}

// Turns the asynchronous load into a blocking call, as the next two do for save and remove.
// Capturing by reference is fine because await calls the operation before it returns.
std::optional<NSError> load(HostPreferenceManager& manager) {
    return await([&](auto done) { manager.loadFromPreferences(std::move(done)); });
}
std::optional<NSError> save(HostPreferenceManager& manager) {
    return await([&](auto done) { manager.saveToPreferences(std::move(done)); });
}
std::optional<NSError> remove(HostPreferenceManager& manager) {
    return await([&](auto done) { manager.removeFromPreferences(std::move(done)); });
}

class SystemManagerTest : public ::testing::Test {
protected:
    // The shared manager is made on the system root the first time it is used,
    // so every test of this program uses one root, emptied before each test.
    static void SetUpTestSuite() {
        temporary = *duskway::torclient::TemporaryFolder::create("duskway-host-preference");
        // Must come before the first manager is used, since the shared object takes its root then.
        // The last argument replaces a value already in the environment.
        ASSERT_EQ(::setenv(DNSProxyPreferenceStore::systemRootVariable.data(), root().c_str(), 1), 0);
    }
    static void TearDownTestSuite() { temporary.reset(); }
    void SetUp() override {
        std::error_code ignored;
        // Removes the folder itself, so a test that changes its mode must save first to have one.
        // The shared manager's properties in memory are not reset here: a test has to set or load
        // those it depends on.
        std::filesystem::remove_all(root(), ignored);
    }

    static std::filesystem::path root() { return temporary->path() / "system"; }
    static inline std::shared_ptr<duskway::torclient::TemporaryFolder> temporary;
    // Not static: root() reads the temporary folder, which exists once SetUpTestSuite has run.
    std::filesystem::path file = root() / DNSProxyPreferenceStore::fileName;
};

// The port 53 and the weight 53.0 are equal as numbers but differ in kind, and the flag is a third
// kind, so a store that mixed kinds up would be noticed.
NEDNSProxyProviderProtocol ownProtocol() {
    return NEDNSProxyProviderProtocol{
        "io.ombrix.duskway.dnsproxy",
        PropertyValue::Dict{{"upstreamHost", "2001:db8::1"},
                            {"upstreamPort", 53},
                            {"routingMode", "strict"},
                            {"weight", 53.0},
                            {"flag", true}},
    };
}

TEST_F(SystemManagerTest, NothingSavedLoadsAsDisabledWithoutProviderOrDescription) {
    SystemHostPreferenceManager manager;
    // Sets values that a load must clear. With no file the load still succeeds, so the properties
    // fall back to disabled and empty without an error.
    manager.setEnabled(true);
    manager.setLocalizedDescription("stale");
    EXPECT_EQ(load(manager), std::nullopt);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.providerProtocol(), std::nullopt);
    EXPECT_EQ(manager.localizedDescription(), std::nullopt);
}

TEST_F(SystemManagerTest, SaveThenLoadKeepsEveryValueAndItsKindAcrossManagers) {
    {
        SystemHostPreferenceManager writer;
        writer.setEnabled(true);
        writer.setProviderProtocol(ownProtocol());
        // Set outright because the shared object may still hold a description from an earlier
        // test.
        writer.setLocalizedDescription(std::nullopt);
        ASSERT_EQ(save(writer), std::nullopt);
    }
    // What the extension's side reads from the file.
    auto stored = DNSProxyPreferenceStore(root()).load();
    // Two layers: the load succeeded, and it found a saved preference. A missing file is a success
    // with nothing inside.
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->providerProtocol, ownProtocol());
    EXPECT_EQ((*stored)->localizedDescription, std::nullopt);

    SystemHostPreferenceManager reader;
    reader.setEnabled(false);  // the same shared object: cleared for the load to refill
    reader.setProviderProtocol(std::nullopt);
    ASSERT_EQ(load(reader), std::nullopt);
    EXPECT_TRUE(reader.isEnabled());
    const auto loaded = reader.providerProtocol();
    ASSERT_TRUE(loaded && loaded->providerConfiguration);
    const auto& configuration = *loaded->providerConfiguration;
    // Each accessor gives null when the value is of another kind. If the weight 53.0 came back as
    // the integer 53, real() would be null here.
    EXPECT_NE(configuration.at("upstreamPort").integer(), nullptr);
    EXPECT_NE(configuration.at("weight").real(), nullptr);
    EXPECT_NE(configuration.at("flag").boolean(), nullptr);
    EXPECT_EQ(reader.localizedDescription(), std::nullopt);
}

// Nothing is saved or loaded, so what one manager sees of the other's writes can come only from
// the object they share in memory.
TEST_F(SystemManagerTest, TwoManagersShareOneSystemObject) {
    SystemHostPreferenceManager first;
    SystemHostPreferenceManager second;
    first.setLocalizedDescription("Duskway");
    first.setEnabled(true);
    EXPECT_EQ(second.localizedDescription(), "Duskway");
    EXPECT_TRUE(second.isEnabled());
    second.setLocalizedDescription(std::nullopt);
    EXPECT_EQ(first.localizedDescription(), std::nullopt);
}

TEST_F(SystemManagerTest, RemoveLeavesNothingToLoad) {
    SystemHostPreferenceManager manager;
    manager.setEnabled(true);
    manager.setProviderProtocol(ownProtocol());
    ASSERT_EQ(save(manager), std::nullopt);
    ASSERT_EQ(remove(manager), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Loading again makes the checks below speak for the store, not for what was left in memory
    // after the removal.
    ASSERT_EQ(load(manager), std::nullopt);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.providerProtocol(), std::nullopt);
}

TEST_F(SystemManagerTest, CorruptFileIsALoadErrorAndLeavesThePropertiesAlone) {
    SystemHostPreferenceManager manager;
    manager.setEnabled(true);
    manager.setProviderProtocol(ownProtocol());
    ASSERT_EQ(save(manager), std::nullopt);
    // The text breaks off before the value of isEnabled, so it cannot be parsed. Writing over the
    // saved file keeps its mode, so the contents are what the load objects to. The stream is a
    // temporary and is flushed and closed at the end of this statement.
    std::ofstream(file, std::ios::trunc) << "{\"version\": 1, \"isEnabled\": ";
    // Set after the save, so it exists in memory alone; finding it later shows that the failed
    // load assigned nothing.
    manager.setLocalizedDescription("kept");

    const auto error = load(manager);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, NEDNSProxyManager::errorDomain);
    EXPECT_EQ(*error, storeError(Kind::malformed));
    EXPECT_FALSE(error->localizedDescription.empty());
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.providerProtocol(), ownProtocol());
    EXPECT_EQ(manager.localizedDescription(), "kept");
}

TEST_F(SystemManagerTest, ARefusedSaveOrRemovalIsAnErrorAndWritesNothing) {
    SystemHostPreferenceManager manager;
    manager.setEnabled(true);
    ASSERT_EQ(save(manager), std::nullopt);
    // A folder others may write is refused by the store even to root.
    ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
    // Makes memory differ from the file: true was saved, false is now refused. Reading true at the
    // end proves that the save did not write and the removal did not delete.
    manager.setEnabled(false);
    const auto saveError = save(manager);
    ASSERT_TRUE(saveError.has_value());
    EXPECT_EQ(*saveError, storeError(Kind::untrusted));
    const auto removeError = remove(manager);
    ASSERT_TRUE(removeError.has_value());
    // The mode goes back before the store is read, so that the check concerns the contents and not
    // the folder.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    auto stored = DNSProxyPreferenceStore(root()).load();
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_TRUE((*stored)->isEnabled);
}

TEST_F(SystemManagerTest, AFolderTheCallerMayNotWriteRefusesTheSave) {
    // Root is not held back by the mode bits, so the save below would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    SystemHostPreferenceManager manager;
    ASSERT_EQ(save(manager), std::nullopt);
    ASSERT_EQ(::chmod(root().c_str(), 0555), 0);
    // With 0555 nobody else may write, so the folder is not refused as untrusted as 0777 is; the
    // write itself fails. The mode is restored before the checks because a failed ASSERT leaves
    // the test at once, and a read-only folder would keep the next SetUp from emptying it.
    const auto error = save(manager);
    ::chmod(root().c_str(), 0755);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, storeError(Kind::fileAccess));
}

// Records what it was asked to write, and answers as told.
class RecordingWriter final : public NEDNSProxyManager::PrivilegedWriter {
public:
    duskway::Expected<void, platform::DNSProxyPreferenceError> save(
        const DNSProxyPreference& preference) const override {
        saved.push_back(preference);
        return {};
    }
    duskway::Expected<void, platform::DNSProxyPreferenceError> remove() const override {
        ++removals;
        return {};
    }
    // Mutable because the interface's save and remove are const, yet the calls have to be
    // recorded.
    mutable std::vector<DNSProxyPreference> saved;
    mutable int removals = 0;
};

// Adapts the platform manager's completion type to the one await hands out, so these calls get the
// same deadline.
std::optional<NSError> awaitManager(const std::function<void(NEDNSProxyManager::Completion)>& operation) {
    return await([&](HostPreferenceManager::Completion done) { operation(std::move(done)); });
}

TEST_F(SystemManagerTest, TheWriterIsAskedOnlyWhenTheCallerLacksTheRights) {
    auto writer = std::make_shared<RecordingWriter>();
    // Made directly on the store instead of through the shared object, so the recording writer
    // does not stay behind for other tests.
    NEDNSProxyManager manager{DNSProxyPreferenceStore(root())};
    manager.setPrivilegedWriter(writer);
    manager.setEnabled(true);
    ASSERT_EQ(awaitManager([&](auto done) { manager.saveToPreferences(std::move(done)); }), std::nullopt);
    // Refused for a reason more rights would not mend: the writer is not asked.
    ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
    EXPECT_NE(awaitManager([&](auto done) { manager.saveToPreferences(std::move(done)); }), std::nullopt);
    EXPECT_NE(awaitManager([&](auto done) { manager.removeFromPreferences(std::move(done)); }), std::nullopt);
    // Covers all three calls so far: the first save succeeded with the caller's own rights, and
    // the two under 0777 failed without being passed on.
    EXPECT_TRUE(writer->saved.empty());
    EXPECT_EQ(writer->removals, 0);
    if (::geteuid() == 0) return;  // root has every right: the rest needs an ordinary user

    ASSERT_EQ(::chmod(root().c_str(), 0555), 0);
    // The direct write fails for lack of rights, so the preference goes to the writer, and the
    // writer's success becomes the caller's answer although the folder is still read-only.
    EXPECT_EQ(awaitManager([&](auto done) { manager.saveToPreferences(std::move(done)); }), std::nullopt);
    ASSERT_EQ(writer->saved.size(), 1u);
    EXPECT_TRUE(writer->saved[0].isEnabled);
    EXPECT_EQ(awaitManager([&](auto done) { manager.removeFromPreferences(std::move(done)); }), std::nullopt);
    // The removal takes the same path: the count goes from 0 to 1.
    EXPECT_EQ(writer->removals, 1);
    ::chmod(root().c_str(), 0755);
}

}  // namespace system_host_preference_manager_test
