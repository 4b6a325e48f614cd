#pragma once
// Ends the process with a message: the GTK backend's programming errors (an
// object of another backend handed in, an item added to two menus) must not go
// on silently. Any thread.

namespace platform {

[[noreturn]] void gtkFatal(const char* what);

// The GTK object behind an interface; the end of the process, saying `what`,
// when another backend made it.
template <typename Gtk, typename Interface>
Gtk& gtkObject(Interface& object, const char* what) {
    auto* found = dynamic_cast<Gtk*>(&object);
    if (!found) gtkFatal(what);
    return *found;
}

}  // namespace platform
