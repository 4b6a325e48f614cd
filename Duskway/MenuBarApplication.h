#pragma once
// The menu-bar application's entry, reached when no command-line operation was
// asked for. Runs on the main thread and returns the process's exit status once
// the application has ended.

namespace duskway {

int runMenuBarApplication(int argc, char** argv);

}  // namespace duskway
