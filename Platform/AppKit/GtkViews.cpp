/*
 * Builds GTK widgets for the view models and keeps the two in step. A constructor creates the
 * widget, hands it to GtkViewBase and connects its signal handlers. From then on, model changes
 * arrive in changed(), which reads the new value from the model and applies it to the widget,
 * while the static handlers carry user input the other way. Where both directions meet on the same
 * text, the handler is blocked during the write. Containers place children through gtkWidget() and
 * detachFromParent(), because a GTK widget can have only one parent at a time.
 */
#include "Platform/AppKit/GtkViews.h"

#include <gtk/gtk.h>

#include <cmath>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

// Rounds to whole pixels, halves upwards: 12.5 gives 13. An absent, negative or NaN value gives
// -1, which a GTK size request reads as "no request"; the negated comparison is what catches NaN.
// The cap keeps huge values within int.
int pixels(std::optional<double> points) {
    if (!points || !(*points >= 0.0)) return -1;
    return static_cast<int>(std::lround(std::min(*points, 100000.0)));
}

// The CSS that sets a widget's font: only what the application asked for, so
// the theme keeps the rest.
std::string fontCss(const NSFont& font) {
    std::string css = "* {";
    if (font.family == NSFont::Family::monospacedSystem) css += " font-family: monospace;";
    if (font.weight == NSFont::Weight::bold) css += " font-weight: bold;";
    // A size outside this range is left to the theme. Within it the size is rounded, 12.6 becoming
    // "13pt", and as an integer it carries no decimal separator, which std::to_string would take
    // from the locale.
    if (font.pointSize > 0.0 && font.pointSize < 1000.0) {
        css += " font-size: " + std::to_string(static_cast<int>(std::lround(font.pointSize))) + "pt;";
    }
    return css + " }";
}

// Leading and top both become START, trailing and bottom both END, so one mapping serves
// horizontal and vertical alignment. The return after the switch covers the values it does not
// list.
GtkAlign crossAlignment(NSLayoutAttribute alignment) {
    switch (alignment) {
        case NSLayoutAttribute::leading:
        case NSLayoutAttribute::top: return GTK_ALIGN_START;
        case NSLayoutAttribute::centerX:
        case NSLayoutAttribute::centerY: return GTK_ALIGN_CENTER;
        case NSLayoutAttribute::trailing:
        case NSLayoutAttribute::bottom: return GTK_ALIGN_END;
    }
    return GTK_ALIGN_START;
}

GtkWidget* makeTextFieldWidget(NSTextField::Kind kind) {
    if (kind == NSTextField::Kind::field) return gtk_entry_new();
    GtkWidget* label = gtk_label_new(nullptr);
    // GtkLabel centres its text by default, which would show whenever the label is wider than its
    // text.
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    if (kind == NSTextField::Kind::wrappingLabel) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        // Lines break between words first, and inside a word only when it is too long for a line
        // by itself.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    }
    return label;
}

}  // namespace

GtkViewBase::GtkViewBase(GtkWidget* widget) : widget_(widget) { gtk_widget_show(widget); }

GtkViewBase::~GtkViewBase() {
    // A view that goes leaves its container: the container's reference was the
    // only other one, and the widget must not stay on screen without its view.
    if (widget_) detachFromParent(widget_.get());
}

void GtkViewBase::applyAccessibilityLabel(const std::string& label) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget())) atk_object_set_name(accessible, label.c_str());
}

// A missing dimension becomes -1, so GTK goes back to the widget's natural size in that direction.
// Passing both as nothing therefore undoes an earlier request.
void GtkViewBase::applyFixedSize(std::optional<double> width, std::optional<double> height) {
    gtk_widget_set_size_request(widget(), pixels(width), pixels(height));
}

// Replaces the widget's own CSS provider. The old one must go first because the new CSS names only
// what was asked for: after bold, a regular font yields no font-weight rule, and a provider left
// behind would keep the text bold.
void GtkViewBase::applyFont(const NSFont& font) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget());
    if (font_) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(font_.get()));
    // A new provider comes with a full reference, unlike a new widget, whose reference is
    // floating, so it is adopted as it is.
    font_ = GtkObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    const std::string css = fontCss(font);
    gtk_css_provider_load_from_data(font_.get(), css.c_str(), -1, nullptr);
    // This priority wins over the theme and yields to the user's own GTK CSS. The provider applies
    // to this widget's style context alone, not to its children.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(font_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkDesktopTextField::GtkDesktopTextField(Kind kind, std::string value)
    : GtkDesktopView(makeTextFieldWidget(kind), kind, std::move(value)) {
    // The model received its value before any handler or widget update could run, so the first
    // value is pushed by hand. Connecting the signal afterwards keeps this write from coming back
    // as typing.
    changed(Change::value);
    if (kind == Kind::field) g_signal_connect(widget(), "changed", G_CALLBACK(edited), this);
}

// By data, not by id: a container that goes destroys the widgets still in it,
// and their handlers with them.
GtkDesktopTextField::~GtkDesktopTextField() { g_signal_handlers_disconnect_by_data(widget(), this); }

void GtkDesktopTextField::edited(GtkWidget* widget, void* self) {
    static_cast<GtkDesktopTextField*>(self)->type(gtk_entry_get_text(GTK_ENTRY(widget)));
}

void GtkDesktopTextField::changed(Change change) {
    const bool field = kind() == Kind::field;
    switch (change) {
        case Change::value:
            // Labels take plain text here, so characters such as "<" and "&" appear as they are
            // and are not read as markup.
            if (!field) {
                gtk_label_set_text(GTK_LABEL(widget()), stringValue().c_str());
                break;
            }
            // The entry reports its own text back as typed; the model holds it already.
            g_signal_handlers_block_by_func(widget(), reinterpret_cast<void*>(edited), this);
            gtk_entry_set_text(GTK_ENTRY(widget()), stringValue().c_str());
            g_signal_handlers_unblock_by_func(widget(), reinterpret_cast<void*>(edited), this);
            break;
        case Change::placeholder:
            // GtkLabel has no placeholder, so for the label kinds this change has no effect on the
            // widget.
            if (field) gtk_entry_set_placeholder_text(GTK_ENTRY(widget()), placeholderString().c_str());
            break;
        case Change::selectable: gtk_label_set_selectable(GTK_LABEL(widget()), isSelectable() ? TRUE : FALSE); break;
        case Change::font: applyFont(font()); break;
    }
}

GtkDesktopTextView::GtkDesktopTextView()
    : GtkDesktopView(gtk_text_view_new()), buffer_(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget()))) {
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget()), GTK_WRAP_WORD_CHAR);
    // The signal belongs to the buffer, not to the widget, so the destructor has to disconnect it
    // there.
    g_signal_connect(buffer_.get(), "changed", G_CALLBACK(edited), this);
}

// Destroying the widget does not remove handlers from a buffer that is still referenced, so they
// are cut here, before `self` becomes a dangling pointer.
GtkDesktopTextView::~GtkDesktopTextView() { g_signal_handlers_disconnect_by_data(buffer_.get(), this); }

void GtkDesktopTextView::edited(GtkTextBuffer* buffer, void* self) {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // GTK returns a newly allocated copy that the caller must free. FALSE leaves out text hidden
    // by tags.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    static_cast<GtkDesktopTextView*>(self)->typed(text ? text : "");
    g_free(text);
}

void GtkDesktopTextView::changed(Change change) {
    switch (change) {
        case Change::text:
            // Setting the text passes through an empty buffer; the model holds the text already.
            g_signal_handlers_block_by_func(buffer_.get(), reinterpret_cast<void*>(edited), this);
            // The length is in bytes, not characters: "é" counts as 2 in UTF-8.
            gtk_text_buffer_set_text(buffer_.get(), string().data(), static_cast<gint>(string().size()));
            g_signal_handlers_unblock_by_func(buffer_.get(), reinterpret_cast<void*>(edited), this);
            break;
        case Change::font: applyFont(font()); break;
        // Only the height is requested; the width stays with the container, and the text wraps to
        // it.
        case Change::minSize: applyFixedSize(std::nullopt, minSize().height); break;
    }
}

GtkDesktopButton::GtkDesktopButton(MainLoop& loop, std::string title, NSAction action)
    : GtkDesktopView(gtk_button_new(), loop, std::move(title), std::move(action)) {
    // The button is created without a label, so the model's initial title is applied here.
    changed(Change::title);
    g_signal_connect(widget(), "clicked", G_CALLBACK(clicked), this);
}

GtkDesktopButton::~GtkDesktopButton() { g_signal_handlers_disconnect_by_data(widget(), this); }

// gtk_button_clicked() reaches an insensitive button too; the model refuses it.
void GtkDesktopButton::clicked(GtkWidget*, void* self) { static_cast<GtkDesktopButton*>(self)->click(); }

void GtkDesktopButton::changed(Change change) {
    switch (change) {
        case Change::title: gtk_button_set_label(GTK_BUTTON(widget()), title().c_str()); break;
        case Change::enabled: gtk_widget_set_sensitive(widget(), isEnabled() ? TRUE : FALSE); break;
    }
}

GtkDesktopScrollView::GtkDesktopScrollView() : GtkDesktopView(gtk_scrolled_window_new(nullptr, nullptr)) {
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget()), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
}

void GtkDesktopScrollView::changed(Change change) {
    GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(widget());
    switch (change) {
        case Change::verticalScroller:
            // Automatic shows the bar only when the document is taller than the visible area. With
            // "never", GTK sizes the window to its content in that direction, which is why the
            // width always follows the document.
            gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER,
                                           hasVerticalScroller() ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
            break;
        case Change::borderType:
            gtk_scrolled_window_set_shadow_type(
                scrolled, borderType() == NSBorderType::bezelBorder ? GTK_SHADOW_IN : GTK_SHADOW_NONE);
            break;
    }
}

// Swaps the document in a fixed order: the old document leaves its parent, the old viewport leaves
// the scrolled window, then the new document goes in. The scrolled window holds a single child, so
// adding before removing would fail. With no new document it stays empty.
void GtkDesktopScrollView::documentViewChanged(const std::shared_ptr<NSView>& previous) {
    if (previous) detachFromParent(gtkWidget(*previous));
    if (viewport_) {
        detachFromParent(viewport_.get());
        viewport_.reset();
    }
    const auto document = documentView();
    if (!document) return;
    GtkWidget* shown = gtkWidget(*document);
    detachFromParent(shown);
    // A widget that scrolls by itself, such as GtkTextView, goes straight in; a box or a label
    // needs the viewport.
    if (GTK_IS_SCROLLABLE(shown)) {
        gtk_container_add(GTK_CONTAINER(widget()), shown);
        return;
    }
    viewport_ = GtkObjectRef<GtkWidget>(gtk_viewport_new(nullptr, nullptr));
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport_.get()), GTK_SHADOW_NONE);
    // The document sits at the top and grows downwards.
    gtk_widget_set_valign(shown, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(viewport_.get()), shown);
    // The viewport is not a view, so no GtkViewBase constructor has shown it; left hidden, it
    // would hide the document too.
    gtk_widget_show(viewport_.get());
    gtk_container_add(GTK_CONTAINER(widget()), viewport_.get());
}

// The box starts with 8 pixels between children, which stay until the model reports a spacing
// change.
GtkDesktopStackView::GtkDesktopStackView(NSUserInterfaceLayoutOrientation orientation)
    : GtkDesktopView(gtk_box_new(orientation == NSUserInterfaceLayoutOrientation::vertical ? GTK_ORIENTATION_VERTICAL
                                                                                           : GTK_ORIENTATION_HORIZONTAL,
                                 8),
                     orientation) {}

void GtkDesktopStackView::changed(Change change) {
    switch (change) {
        case Change::alignment:
            for (const auto& view : arrangedSubviews()) align(gtkWidget(*view));
            break;
        // pixels() returns -1 for a negative or NaN value, which is no valid spacing or margin, so
        // here and for the insets below it becomes 0.
        case Change::spacing: gtk_box_set_spacing(GTK_BOX(widget()), std::max(0, pixels(spacing()))); break;
        case Change::edgeInsets: {
            const NSEdgeInsets insets = edgeInsets();
            gtk_widget_set_margin_top(widget(), std::max(0, pixels(insets.top)));
            gtk_widget_set_margin_start(widget(), std::max(0, pixels(insets.left)));
            gtk_widget_set_margin_bottom(widget(), std::max(0, pixels(insets.bottom)));
            gtk_widget_set_margin_end(widget(), std::max(0, pixels(insets.right)));
            break;
        }
    }
}

// Appends the view at the end of the box. Detaching first lets a view move here from another
// container. With expand and fill off, the child keeps its natural length along the stack and
// spare room stays empty.
void GtkDesktopStackView::arranged(NSView& view) {
    GtkWidget* child = gtkWidget(view);
    detachFromParent(child);
    align(child);
    gtk_box_pack_start(GTK_BOX(widget()), child, FALSE, FALSE, 0);
}

// Sets only the axis across the stack: in a vertical stack centerX centres each child
// horizontally, and its vertical alignment is left alone.
void GtkDesktopStackView::align(GtkWidget* child) const {
    if (orientation() == NSUserInterfaceLayoutOrientation::vertical) {
        gtk_widget_set_halign(child, crossAlignment(alignment()));
    } else {
        gtk_widget_set_valign(child, crossAlignment(alignment()));
    }
}

GtkWidget* gtkWidget(const NSView& view) {
    // NSView and GtkViewBase are unrelated classes, so this is a cross-cast through the complete
    // object. It needs the run-time check, since a static_cast between them would not compile.
    const auto* base = dynamic_cast<const GtkViewBase*>(&view);
    if (!base) duskway::preconditionFailure(gtkBackend, "a view was not made by the GTK toolkit");
    return base->widget();
}

// Removing a widget drops the container's reference, so the caller must hold its own, as a view
// does through its base, or the widget is freed here. A widget without a parent is left as it is.
void detachFromParent(GtkWidget* widget) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
}

}  // namespace platform
