#include "Platform/AppKit/GtkAlert.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace platform {

namespace {

constexpr const char* defaultButtonTitle = "OK";
constexpr const char* cancelButtonTitle = "Cancel";

}  // namespace

GtkMessageAlert::GtkMessageAlert(ParentWindow parent) : parent_(std::move(parent)) {}

std::size_t GtkMessageAlert::answerFor(int response, const std::vector<std::string>& buttons) {
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) return static_cast<std::size_t>(response);
    const auto cancel = std::find(buttons.begin(), buttons.end(), cancelButtonTitle);
    if (cancel != buttons.end()) return static_cast<std::size_t>(cancel - buttons.begin());
    return buttons.empty() ? 0 : buttons.size() - 1;
}

std::size_t GtkMessageAlert::runModal() {
    if (buttons_.empty()) buttons_.emplace_back(defaultButtonTitle);
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // The texts go in as arguments of "%s", never as the format itself.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", messageText_.c_str());
    if (!informativeText_.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText_.c_str());
    }
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
        // A plain label: an underscore in a title is text, not a mnemonic.
        GtkWidget* button = gtk_button_new_with_label(buttons_[index].c_str());
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(index));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answerFor(response, buttons_);
}

}  // namespace platform
