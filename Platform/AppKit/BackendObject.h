#pragma once
// A backend's programming errors (an object of another backend handed in, an item
// added to two menus) must not go on silently: they end the process with
// "<backend>: <what>" on standard error. Any thread.

#include "base/precondition.h"

namespace platform {

inline constexpr const char* gtkBackend = "GTK toolkit";
inline constexpr const char* headlessBackend = "headless toolkit";

// The object of `backend` behind an interface; the end of the process, saying
// `what`, when another backend made it.
template <typename Concrete, typename Interface>
Concrete& backendObject(Interface& object, const char* backend, const char* what) {
    auto* found = dynamic_cast<Concrete*>(&object);
    if (!found) duskway::preconditionFailure(backend, what);
    return *found;
}

}  // namespace platform
