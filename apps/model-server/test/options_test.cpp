#include <gtest/gtest.h>
#include "runtime_options.h"
TEST(Options, Placeholder) { EXPECT_TRUE(true); }
