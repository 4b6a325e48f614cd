// The host program: one command-line operation or the menu-bar application.
#include <cstdio>

#include <sys/prctl.h>

#include "Duskway/HostCommandLine.h"
#include "Duskway/MenuBarApplication.h"

int main(int argc, char** argv) {
    // Before any connection opens: a process of the same user may then neither
    // trace this one nor copy its descriptors (pidfd_getfd), so what the status
    // service verified is what uses its connections.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fputs("Could not protect the process from other processes of its user.\n", stderr);
        return 1;
    }
    return duskway::HostCommandLine::main(argc, argv, duskway::runMenuBarApplication);
}
