#pragma once
// Ends the process with a message: the headless backend's programming errors
// (an object of another backend handed in, an item added to two menus) must not
// go on silently. Any thread.

namespace platform {

[[noreturn]] void headlessFatal(const char* what);

// The headless object behind an interface; the end of the process, saying
// `what`, when another backend made it.
template <typename Headless, typename Interface>
Headless& headlessObject(Interface& object, const char* what) {
    auto* found = dynamic_cast<Headless*>(&object);
    if (!found) headlessFatal(what);
    return *found;
}

}  // namespace platform
