/*
 * Reports toolkit failures as non-fatal GoogleTest failures, so a test runs on after one and the
 * destructor can still list each leftover alert.
 */
#include "tests/support/HeadlessDesktop.h"

#include <gtest/gtest.h>

namespace duskway::testing {

HeadlessDesktop::HeadlessDesktop(double start) : loop(start) {
    toolkit.setFailureHandler([](const std::string& failure) { ADD_FAILURE() << failure; });
}

HeadlessDesktop::~HeadlessDesktop() {
    for (const auto& message : toolkit.alerts().pendingExpectations()) {
        ADD_FAILURE() << "expected alert \"" << message << "\" was never shown";
    }
}

}  // namespace duskway::testing
