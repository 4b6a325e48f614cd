/*
 * Offers text on the clipboard and fetches text from other applications. take() stores the text
 * and claims the selection; GTK later calls back for the text at each paste, so text_ must stay in
 * place while we own the clipboard. string() answers from text_ as owner, and otherwise turns an
 * asynchronous request into a bounded wait by running the main context.
 */
#include "Platform/AppKit/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace platform {

namespace {

constexpr const char* pasteboardKey = "duskway-pasteboard";

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Shared by the waiting reader and the callback, so an answer that comes after the deadline still
// writes to live memory.
struct PendingRead {
    bool done = false;
    std::optional<std::string> text;
};

// Frees the heap-held shared pointer made for this request. A null text still counts as an answer:
// done is set and the result stays empty.
void textArrived(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingRead>> read(static_cast<std::shared_ptr<PendingRead>*>(data));
    (*read)->done = true;
    if (text) (*read)->text = text;
}

// Its only effect is to end a blocking main context iteration.
gboolean wakeOnly(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

GtkClipboardPasteboard::GtkClipboardPasteboard()
    : owner_(GtkObjectRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)))) {
    g_object_set_data(owner_.get(), pasteboardKey, this);
}

GtkClipboardPasteboard::~GtkClipboardPasteboard() {
    if (!isOwner()) return;
    // A clipboard manager takes the text over; without one it goes with us.
    gtk_clipboard_store(clipboard());
    // Ownership is checked again because storing can run the main loop, during which another
    // application may have taken the clipboard.
    if (isOwner()) gtk_clipboard_clear(clipboard());
}

bool GtkClipboardPasteboard::isOwner() const { return gtk_clipboard_get_owner(clipboard()) == owner_.get(); }

// Claims the clipboard with no text, so string() returns nothing; the count rises even if the
// claim fails.
std::int64_t GtkClipboardPasteboard::clearContents() {
    take(std::nullopt);
    return ++changeCount_;
}

bool GtkClipboardPasteboard::setString(std::string text) { return take(std::move(text)); }

bool GtkClipboardPasteboard::take(std::optional<std::string> text) {
    static constexpr auto provide = [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
        const auto* self =
            static_cast<const GtkClipboardPasteboard*>(g_object_get_data(G_OBJECT(owner), pasteboardKey));
        if (self && self->text_) {
            gtk_selection_data_set_text(selection, self->text_->data(), static_cast<gint>(self->text_->size()));
        }
    };
    // Nothing to drop on losing the clipboard: string() checks ownership before it uses text_.
    static constexpr auto cleared = [](GtkClipboard*, gpointer) {};

    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // Set before the claim, so a request finds the new text as soon as we are owner.
    text_ = std::move(text);
    const gboolean owned =
        gtk_clipboard_set_with_owner(clipboard(), targets, static_cast<guint>(count), provide, cleared, owner_.get());
    gtk_target_table_free(targets, count);
    if (!owned) {
        text_.reset();
        return false;
    }
    // A null target list lets a clipboard manager store every format offered.
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
    return true;
}

std::optional<std::string> GtkClipboardPasteboard::string() const {
    if (isOwner()) return text_;
    auto read = std::make_shared<PendingRead>();
    gtk_clipboard_request_text(clipboard(), textArrived, new std::shared_ptr<PendingRead>(read));
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(readSeconds * G_USEC_PER_SEC);
    while (!read->done) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) break;
        // Rounded up to whole milliseconds: 1500 microseconds left gives 2, and 300 gives 1 rather
        // than a zero timeout that would spin.
        GSource* wake = g_timeout_source_new(static_cast<guint>(left / 1000 + 1));
        g_source_set_callback(wake, wakeOnly, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // Removes the timer when something else ended the iteration, so timers do not pile up over
        // the loop.
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return read->text;
}

}  // namespace platform
