// A second launch of an application for the GTK backend's tests: opens the
// toolkit under the id given and says how that went in its exit status: 0 when
// another instance runs (and was asked to reopen), 1 when it became the running
// instance itself, 2 on any other failure.

#include <cstdio>

#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkToolkit.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s APPLICATION-ID\n", argv[0]);
        return 2;
    }
    platform::GLibMainLoop loop;
    auto opened = platform::GtkToolkit::open(loop, argv[1]);
    if (opened) return 1;
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return opened.error().kind == platform::GtkToolkitFailure::Kind::alreadyRunning ? 0 : 2;
}
