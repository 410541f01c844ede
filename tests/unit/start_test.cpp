/*
 * Checks that chkerr writes nothing to stderr for zero, one, or a value too large for 32 bits.
 */
#include <gtest/gtest.h>

#include "frame/fatal.h"

namespace {

TEST(chkerr, passes_zero_and_positive_values_silently) {
    testing::internal::CaptureStderr();
    varnostil::chkerr(0, "zero");
    varnostil::chkerr(1, "one");
    varnostil::chkerr(1L << 40, "large");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
