#include "Platform/AppKit/GtkViews.h"

#include <gtk/gtk.h>

#include <cmath>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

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
    if (font.pointSize > 0.0 && font.pointSize < 1000.0) {
        css += " font-size: " + std::to_string(static_cast<int>(std::lround(font.pointSize))) + "pt;";
    }
    return css + " }";
}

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
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    if (kind == NSTextField::Kind::wrappingLabel) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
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

void GtkViewBase::applyFixedSize(std::optional<double> width, std::optional<double> height) {
    gtk_widget_set_size_request(widget(), pixels(width), pixels(height));
}

void GtkViewBase::applyFont(const NSFont& font) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget());
    if (font_) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(font_.get()));
    font_ = GtkObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    const std::string css = fontCss(font);
    gtk_css_provider_load_from_data(font_.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(font_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkDesktopTextField::GtkDesktopTextField(Kind kind, std::string value)
    : GtkDesktopView(makeTextFieldWidget(kind)), kind_(kind), selectable_(kind == Kind::field) {
    setStringValue(std::move(value));
}

void GtkDesktopTextField::setStringValue(std::string value) {
    value_ = std::move(value);
    if (kind_ == Kind::field) {
        gtk_entry_set_text(GTK_ENTRY(widget()), value_.c_str());
    } else {
        gtk_label_set_text(GTK_LABEL(widget()), value_.c_str());
    }
}

std::string GtkDesktopTextField::stringValue() const {
    if (kind_ == Kind::field) return gtk_entry_get_text(GTK_ENTRY(widget()));
    return value_;
}

void GtkDesktopTextField::setPlaceholderString(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    if (kind_ == Kind::field) gtk_entry_set_placeholder_text(GTK_ENTRY(widget()), placeholder_.c_str());
}

void GtkDesktopTextField::setSelectable(bool selectable) {
    if (kind_ == Kind::field) return;  // a field's text is always selectable
    selectable_ = selectable;
    gtk_label_set_selectable(GTK_LABEL(widget()), selectable ? TRUE : FALSE);
}

void GtkDesktopTextField::setFont(NSFont font) {
    font_ = font;
    applyFont(font_);
}

GtkDesktopTextView::GtkDesktopTextView() : GtkDesktopView(gtk_text_view_new()) {
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget()), GTK_WRAP_WORD_CHAR);
}

void GtkDesktopTextView::setString(std::string text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget()));
    gtk_text_buffer_set_text(buffer, text.data(), static_cast<gint>(text.size()));
}

std::string GtkDesktopTextView::string() const {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget()));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

void GtkDesktopTextView::setFont(NSFont font) {
    font_ = font;
    applyFont(font_);
}

void GtkDesktopTextView::setMinSize(NSSize size) {
    minSize_ = size;
    applyFixedSize(std::nullopt, size.height);
}

GtkDesktopButton::GtkDesktopButton(MainLoop& loop, std::string title, NSAction action)
    : GtkDesktopView(gtk_button_new_with_label(title.c_str())),
      loop_(loop),
      title_(std::move(title)),
      action_(std::move(action)) {
    g_signal_connect(widget(), "clicked", G_CALLBACK(clicked), this);
}

GtkDesktopButton::~GtkDesktopButton() { g_signal_handlers_disconnect_by_data(widget(), this); }

void GtkDesktopButton::clicked(GtkWidget*, void* self) {
    auto& button = *static_cast<GtkDesktopButton*>(self);
    // gtk_button_clicked() reaches an insensitive button too; the layer's rule is
    // that a disabled button ignores clicks.
    if (!button.enabled_ || !button.action_) return;
    button.loop_.post(button.action_);
}

void GtkDesktopButton::setTitle(std::string title) {
    title_ = std::move(title);
    gtk_button_set_label(GTK_BUTTON(widget()), title_.c_str());
}

void GtkDesktopButton::setEnabled(bool enabled) {
    enabled_ = enabled;
    gtk_widget_set_sensitive(widget(), enabled ? TRUE : FALSE);
}

GtkDesktopScrollView::GtkDesktopScrollView() : GtkDesktopView(gtk_scrolled_window_new(nullptr, nullptr)) {
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget()), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
}

void GtkDesktopScrollView::setHasVerticalScroller(bool has) {
    verticalScroller_ = has;
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget()), GTK_POLICY_NEVER,
                                   has ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
}

void GtkDesktopScrollView::setBorderType(NSBorderType type) {
    borderType_ = type;
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget()),
                                        type == NSBorderType::bezelBorder ? GTK_SHADOW_IN : GTK_SHADOW_NONE);
}

void GtkDesktopScrollView::setDocumentView(std::shared_ptr<NSView> view) {
    if (documentView_) detachFromParent(gtkWidget(*documentView_));
    if (viewport_) {
        detachFromParent(viewport_.get());
        viewport_.reset();
    }
    documentView_ = std::move(view);
    if (!documentView_) return;
    GtkWidget* document = gtkWidget(*documentView_);
    detachFromParent(document);
    if (GTK_IS_SCROLLABLE(document)) {
        gtk_container_add(GTK_CONTAINER(widget()), document);
        return;
    }
    viewport_ = GtkObjectRef<GtkWidget>(gtk_viewport_new(nullptr, nullptr));
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport_.get()), GTK_SHADOW_NONE);
    // The document sits at the top and grows downwards.
    gtk_widget_set_valign(document, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(viewport_.get()), document);
    gtk_widget_show(viewport_.get());
    gtk_container_add(GTK_CONTAINER(widget()), viewport_.get());
}

GtkDesktopStackView::GtkDesktopStackView(NSUserInterfaceLayoutOrientation orientation)
    : GtkDesktopView(gtk_box_new(orientation == NSUserInterfaceLayoutOrientation::vertical ? GTK_ORIENTATION_VERTICAL
                                                                                           : GTK_ORIENTATION_HORIZONTAL,
                                 8)),
      orientation_(orientation) {}

void GtkDesktopStackView::setAlignment(NSLayoutAttribute alignment) {
    alignment_ = alignment;
    for (const auto& view : subviews_) align(gtkWidget(*view));
}

void GtkDesktopStackView::setSpacing(double spacing) {
    spacing_ = spacing;
    gtk_box_set_spacing(GTK_BOX(widget()), std::max(0, pixels(spacing)));
}

void GtkDesktopStackView::setEdgeInsets(NSEdgeInsets insets) {
    insets_ = insets;
    gtk_widget_set_margin_top(widget(), std::max(0, pixels(insets.top)));
    gtk_widget_set_margin_start(widget(), std::max(0, pixels(insets.left)));
    gtk_widget_set_margin_bottom(widget(), std::max(0, pixels(insets.bottom)));
    gtk_widget_set_margin_end(widget(), std::max(0, pixels(insets.right)));
}

void GtkDesktopStackView::addArrangedSubview(std::shared_ptr<NSView> view) {
    if (!view) return;
    GtkWidget* child = gtkWidget(*view);
    if (gtk_widget_get_parent(child) == widget()) {
        std::erase(subviews_, view);
    }
    detachFromParent(child);
    align(child);
    gtk_box_pack_start(GTK_BOX(widget()), child, FALSE, FALSE, 0);
    subviews_.push_back(std::move(view));
}

void GtkDesktopStackView::align(GtkWidget* child) const {
    if (orientation_ == NSUserInterfaceLayoutOrientation::vertical) {
        gtk_widget_set_halign(child, crossAlignment(alignment_));
    } else {
        gtk_widget_set_valign(child, crossAlignment(alignment_));
    }
}

GtkWidget* gtkWidget(const NSView& view) {
    const auto* base = dynamic_cast<const GtkViewBase*>(&view);
    if (!base) duskway::preconditionFailure(gtkBackend, "a view was not made by the GTK toolkit");
    return base->widget();
}

void detachFromParent(GtkWidget* widget) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
}

}  // namespace platform
