// The host program: one command-line operation or the menu-bar application.
#include "Duskway/HostCommandLine.h"
#include "Duskway/MenuBarApplication.h"

int main(int argc, char** argv) { return duskway::HostCommandLine::main(argc, argv, duskway::runMenuBarApplication); }
