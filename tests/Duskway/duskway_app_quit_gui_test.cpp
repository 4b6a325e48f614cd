// The menu-bar application on the GTK desktop, quitting while an update
// announcement is open: the confirmed quit closes the announcement and the
// application's run returns to the entry point within the quit's ten seconds,
// with the saved preference disabled. The update comes from a real check of a
// signed feed on loopback; the extension is a status client that reports
// itself running until the preference is disabled, then stopped.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Duskway/DuskwayApp.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SigningCrypto.h"
#include "Platform/Tor/TorClient.h"
#include "Platform/Updater/StandardUpdaterController.h"
#include "tests/Duskway/DuskwayAppHarness.h"
#include "tests/Duskway/InMemoryHostPreferenceManager.h"
#include "tests/PlatformAppKit/GtkTestDesktop.h"
#include "tests/PlatformUpdater/LoopbackFeedServer.h"

namespace duskway::testing {
namespace duskway_app_quit_gui_test {

using Readiness = ProviderStatusSnapshot::Readiness;
using SnapshotMode = ProviderStatusSnapshot::Mode;

const std::string feed = R"({"items": [{"version": "200", "shortVersion": "2.0.0", "notes": "Fixes."}]})";
constexpr const char* announcement = "Update 2.0.0 available";
constexpr const char* quitMessage = "Quit and disable Duskway?";

// One extension run, as every status client of the application sees it: ready
// while the preference is enabled, stopped once it is not.
class ReportingStatusClient final : public HostStatusClient {
public:
    ReportingStatusClient(platform::MainLoop& loop, std::shared_ptr<InMemoryHostPreferenceManager> store,
                          platform::Uuid session, std::shared_ptr<std::int64_t> sequence)
        : loop_(loop), store_(std::move(store)), session_(session), sequence_(std::move(sequence)) {}

    Expected<void, Classification> start() override { return {}; }
    void tick(Delivery delivery) override {
        const auto saved = store_->saved();
        const bool running = saved && saved->isEnabled;
        const auto state = running ? Readiness::ready : Readiness::stopped;
        delivery(epoch_,
                 statusReport(running ? SnapshotMode::enabled : SnapshotMode::disabled, {state, state, state},
                              std::nullopt, session_, 1, ++*sequence_),
                 loop_.now());
    }
    void stop() override {}
    bool hasClosedForGood() const override { return false; }

private:
    platform::MainLoop& loop_;
    std::shared_ptr<InMemoryHostPreferenceManager> store_;
    platform::Uuid session_;
    std::shared_ptr<std::int64_t> sequence_;
    platform::Uuid epoch_ = platform::Uuid::random();
};

class DuskwayAppQuitGuiTest : public GtkTestDesktop {};

TEST_F(DuskwayAppQuitGuiTest, QuitWithAnUpdateAnnouncementOpenEndsTheApplication) {
    auto folder = *torclient::TemporaryFolder::create("duskway-quit-gui");
    platform::UserDefaults defaults(folder->path() / "defaults.json");
    ASSERT_TRUE(
        defaults.set(DuskwayApp::approvedBuildKey, platform::PropertyValue(std::string(DuskwayAppHarness::build))));
    auto store = std::make_shared<InMemoryHostPreferenceManager>();
    store->setSaved(ownedPreference(true));

    LoopbackFeedServer server;
    const auto key = platform::generateKeyPair();
    server.serve("/feed.json", {200, feed, std::nullopt, false});
    server.serve("/feed.json.sig",
                 {200, platform::toHex(platform::signMessage(key.secretKey, feed)), std::nullopt, false});
    platform::UpdaterConfiguration configuration;
    configuration.feedURL = server.url("/feed.json");
    configuration.feedKey = key.publicKey;
    configuration.runningVersion = std::string(DuskwayAppHarness::build);

    platform::NSApplication application(*loop, *toolkit, {"Duskway"});
    const std::filesystem::path bundlePath{std::string(DuskwayAppHarness::requiredLocation)};
    HostUpdater* updater = nullptr;
    const auto session = platform::Uuid::random();
    auto sequence = std::make_shared<std::int64_t>(0);
    auto app = DuskwayApp::create(DuskwayApp::Collaborators{
        application,
        defaults,
        [this] { return loop->now(); },
        store,
        {},
        {},
        [](const platform::OSSystemExtensionRequestRef&) {},
        [](const platform::OSSystemExtensionProperties&) { return true; },
        DuskwayApp::BundleInfo{bundlePath, "io.ombrix.duskway", std::string(DuskwayAppHarness::build)},
        bundlePath,
        [&](HostUpdater::MayCheck mayCheck) {
            auto made = std::make_unique<HostUpdater>(
                std::move(mayCheck), HostUpdater::Environment{*toolkit, defaults, bundlePath,
                                                              platform::StandardUpdaterController::factory(
                                                                  *loop, *toolkit, defaults, configuration)});
            updater = made.get();
            return made;
        },
        [&](const std::filesystem::path&, const std::filesystem::path&,
            const std::string&) -> Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> {
            return std::shared_ptr<HostStatusClient>(
                std::make_shared<ReportingStatusClient>(*loop, store, session, sequence));
        },
        {},
    });
    application.setDelegate(app.get());

    // The user asks for a check once the status has come in, leaves the
    // announcement open, quits from the status menu and confirms.
    std::optional<double> quitAt;
    platform::MainLoopTimer check = loop->postAfter(1.5, [&] {
        ASSERT_NE(updater, nullptr);
        updater->check();
    });
    platform::MainLoopTimer user = loop->addRepeatingTimer(0.05, 0.05, [&] {
        if (GtkWidget* dialog = openDialog(quitMessage)) {
            gtk_dialog_response(GTK_DIALOG(dialog), 0);
        } else if (!quitAt && openDialog(announcement)) {
            screenshot(openDialog(announcement), "update-announcement");
            quitAt = loop->now();
            loop->post([&] { application.terminate(); });
        }
    });
    // Should the quit leave the application running, the user gives up after
    // half a minute and closes what is open.
    bool outlived = false;
    const guint watchdog = g_timeout_add_seconds(
        30,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            for (const char* text : {quitMessage, announcement}) {
                if (GtkWidget* dialog = openDialog(text))
                    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
            }
            return G_SOURCE_CONTINUE;
        },
        &outlived);

    application.run();
    const double endedAt = loop->now();
    g_source_remove(watchdog);
    user.cancel();
    EXPECT_FALSE(outlived) << "the application kept running after the confirmed quit";
    EXPECT_TRUE(application.isTerminated());
    ASSERT_TRUE(quitAt) << "the announcement never opened";
    EXPECT_LE(endedAt - *quitAt, DuskwayApp::terminationWindow);
    ASSERT_TRUE(store->saved());
    EXPECT_FALSE(store->saved()->isEnabled);
    EXPECT_EQ(openDialog(""), nullptr);
    application.setDelegate(nullptr);
}

}  // namespace duskway_app_quit_gui_test
}  // namespace duskway::testing
