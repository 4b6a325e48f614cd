#pragma once
// A desktop for tests of the application layer and the application: a manual
// main loop on virtual time and the headless toolkit on it, wired to GoogleTest
// so that an unexpected alert fails the running test with the alert's text, and
// an expected alert that never came fails it when the desktop goes.
//
// Made by a test on its main thread; the loop outlives the toolkit.

#include "Platform/AppKit/HeadlessToolkit.h"
#include "Platform/Dispatch/ManualMainLoop.h"

namespace duskway::testing {

class HeadlessDesktop {
public:
    explicit HeadlessDesktop(double start = 0.0);
    ~HeadlessDesktop();
    HeadlessDesktop(const HeadlessDesktop&) = delete;
    HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

    platform::ManualMainLoop loop;
    platform::HeadlessToolkit toolkit{loop};
};

}  // namespace duskway::testing
