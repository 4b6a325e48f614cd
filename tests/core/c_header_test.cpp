/*
 * Runs the C side's record checks from the C++ test runner.
 */
#include <gtest/gtest.h>

extern "C" int duskway_c_header_compiles_as_c(void);

TEST(CHeader, CompilesAsC) { EXPECT_EQ(duskway_c_header_compiles_as_c(), 1); }
