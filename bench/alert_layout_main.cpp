// How long an update alert takes to appear on a real display, for release
// notes that cost a wrapping label minutes: one 16,000-letter word and 16 KiB
// of short lines, each as the feed gives it and as the update driver bounds
// it. Run under a display and a session bus, e.g.
//   dbus-run-session -- xvfb-run -a build/bench/bench/duskway_alert_bench
// Prints one line per case: the milliseconds from runModal() until the dialog
// is on screen, the best of three.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkToolkit.h"
#include "Platform/Updater/UpdateFeed.h"
#include "Platform/Updater/UpdateUserDriver.h"

namespace {

bool dialogShown() {
    GList* toplevels = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* each = toplevels; each; each = each->next) {
        if (GTK_IS_MESSAGE_DIALOG(each->data) && gtk_widget_get_mapped(GTK_WIDGET(each->data))) shown = true;
    }
    g_list_free(toplevels);
    return shown;
}

void closeDialogs() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* each = toplevels; each; each = each->next) {
        if (GTK_IS_MESSAGE_DIALOG(each->data)) gtk_dialog_response(GTK_DIALOG(each->data), 0);
    }
    g_list_free(toplevels);
}

// Milliseconds until the alert with `informative` is on screen.
double timeToShow(platform::GLibMainLoop& loop, platform::GtkToolkit& toolkit, const std::string& informative) {
    auto alert = toolkit.makeAlert();
    alert->setMessageText("Update 2.0 available");
    alert->setInformativeText(informative);
    alert->addButton("OK");
    const auto start = std::chrono::steady_clock::now();
    double shownAfter = -1.0;
    auto timer = loop.addRepeatingTimer(0.0, 0.005, [&] {
        if (shownAfter >= 0.0 || !dialogShown()) return;
        shownAfter = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        closeDialogs();
    });
    (void)alert->runModal();
    timer.cancel();
    return shownAfter;
}

}  // namespace

int main() {
    platform::GLibMainLoop loop;
    auto toolkit = platform::GtkToolkit::open(loop, "io.ombrix.duskway.AlertBench");
    if (!toolkit) {
        std::fprintf(stderr, "duskway_alert_bench: %s\n", toolkit.error().message.c_str());
        return 1;
    }
    std::string lines;
    while (lines.size() + 6 <= platform::maximumNotesSize) lines += "- fix\n";
    struct Case {
        const char* name;
        std::string notes;
    };
    const std::vector<Case> cases = {{"one 16,000-letter word", std::string(16000, 'w')},
                                     {"16 KiB of short lines", lines}};
    std::printf("%-26s %14s %14s\n", "release notes", "as given, ms", "bounded, ms");
    for (const auto& c : cases) {
        double raw = 1e12;
        double bounded = 1e12;
        for (int round = 0; round < 3; ++round) {
            raw = std::min(raw, timeToShow(loop, **toolkit, "Release notes:\n" + c.notes));
            bounded =
                std::min(bounded, timeToShow(loop, **toolkit, "Release notes:\n" + platform::alertNotes(c.notes)));
        }
        std::printf("%-26s %14.1f %14.1f\n", c.name, raw, bounded);
    }
    return 0;
}
