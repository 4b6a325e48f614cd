#include "Platform/AppKit/GtkAlert.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

namespace {

constexpr const char* defaultButtonTitle = "OK";
constexpr const char* cancelButtonTitle = "Cancel";
// Without a monitor to measure, a height that fits the smallest usual screen.
constexpr int fallbackScreenHeight = 600;
constexpr int minimumInformativeHeight = 80;
constexpr std::size_t informativeWidthChars = 60;

int workAreaHeight() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fallbackScreenHeight;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area.height > 0 ? area.height : fallbackScreenHeight;
}

// Appends `word` to `out`, broken into pieces of at most `width` characters.
void appendBroken(std::string& out, std::string_view word, std::size_t& column, std::size_t width) {
    const char* at = word.data();
    const char* end = word.data() + word.size();
    while (at < end) {
        if (column == width) {
            out += '\n';
            column = 0;
        }
        const char* next = g_utf8_find_next_char(at, end);
        if (!next) next = end;
        out.append(at, static_cast<std::size_t>(next - at));
        ++column;
        at = next;
    }
}

// `text` with its lines wrapped at spaces to at most `width` characters, words
// longer than that broken. Wrapping here, in one pass, keeps a long text from
// costing a wrapping label a layout of the whole text for every width GTK
// tries while it sizes the dialog.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string out;
    out.reserve(text.size() + text.size() / width + 1);
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        auto lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const auto line = text.substr(lineStart, lineEnd - lineStart);
        std::size_t column = 0;
        std::size_t wordStart = 0;
        while (wordStart <= line.size()) {
            auto wordEnd = line.find(' ', wordStart);
            if (wordEnd == std::string_view::npos) wordEnd = line.size();
            const auto word = line.substr(wordStart, wordEnd - wordStart);
            const auto length = static_cast<std::size_t>(g_utf8_strlen(word.data(), static_cast<gssize>(word.size())));
            if (wordStart > 0) {
                if (column > 0 && column + 1 + length > width) {
                    out += '\n';
                    column = 0;
                } else {
                    out += ' ';
                    ++column;
                }
            }
            appendBroken(out, word, column, width);
            wordStart = wordEnd + 1;
        }
        if (lineEnd == text.size()) break;
        out += '\n';
        lineStart = lineEnd + 1;
    }
    return out;
}

// A label in a view that grows with it up to `maximumHeight`, then scrolls.
GtkWidget* informativeView(const std::string& text, int maximumHeight) {
    // Text, never markup: what a feed or a message says is shown as it is.
    GtkWidget* label = gtk_label_new(wrapped(text, informativeWidthChars).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_yalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    // Selectable labels take the focus; the default button should have it.
    gtk_widget_set_can_focus(label, FALSE);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), maximumHeight);
    gtk_container_add(GTK_CONTAINER(scroller), label);
    gtk_widget_show_all(scroller);
    return scroller;
}

}  // namespace

GtkMessageAlert::GtkMessageAlert(NSAlertSessions& sessions, ParentWindow parent)
    : sessions_(sessions), parent_(std::move(parent)) {}

std::size_t GtkMessageAlert::answerFor(int response, const std::vector<std::string>& buttons) {
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) return static_cast<std::size_t>(response);
    const auto cancel = std::find(buttons.begin(), buttons.end(), cancelButtonTitle);
    if (cancel != buttons.end()) return static_cast<std::size_t>(cancel - buttons.begin());
    return buttons.empty() ? 0 : buttons.size() - 1;
}

int GtkMessageAlert::maximumInformativeHeight() { return std::max(minimumInformativeHeight, workAreaHeight() / 2); }

GtkWidget* GtkMessageAlert::makeDialog() const {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // The texts go in as arguments of "%s", never as the format itself.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", messageText_.c_str());
    if (!informativeText_.empty()) {
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(area), informativeView(informativeText_, maximumInformativeHeight()), TRUE, TRUE, 0);
    }
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
        // A plain label: an underscore in a title is text, not a mnemonic.
        GtkWidget* button = gtk_button_new_with_label(buttons_[index].c_str());
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(index));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

std::size_t GtkMessageAlert::runModal() {
    if (buttons_.empty()) buttons_.emplace_back(defaultButtonTitle);
    if (sessions_.refusesAlerts()) return answerFor(GTK_RESPONSE_CANCEL, buttons_);
    GtkWidget* dialog = makeDialog();
    gint response = GTK_RESPONSE_CANCEL;
    {
        // Ends before the dialog goes, so that nothing closes a destroyed one.
        auto session = sessions_.open([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
        if (session) response = gtk_dialog_run(GTK_DIALOG(dialog));
    }
    gtk_widget_destroy(dialog);
    return answerFor(response, buttons_);
}

}  // namespace platform
