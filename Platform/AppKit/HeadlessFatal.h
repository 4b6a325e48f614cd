#pragma once
// Ends the process with a message: the headless backend's programming errors
// (an object of another backend handed in, an item added to two menus) must not
// go on silently. Any thread.

namespace platform {

[[noreturn]] void headlessFatal(const char* what);

}  // namespace platform
