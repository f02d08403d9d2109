// Counts of two billion steps and more, on the step counting compiled
// natively: the emulated CPU would take minutes for each.
#include "step_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(StepCountRange, ExactlyTheLargestCountsFit)
{
    EXPECT_EQ(count_steps(1, 2147483648.0, 0, 0, 1), INT32_MAX);
    EXPECT_EQ(count_steps(-1, 0, -2147483649.0, 0, 1), INT32_MIN);
}

// One move short of each limit: a count that saturated one move early would
// give the limit here as well.
TEST(StepCountRange, CountsJustInsideTheRangeAreNotSaturated)
{
    EXPECT_EQ(count_steps(1, 2147483647.0, 0, 0, 1), INT32_MAX - 1);
    EXPECT_EQ(count_steps(-1, 0, -2147483648.0, 0, 1), INT32_MIN + 1);
}

TEST(StepCountRange, SaturatesInsteadOfWrapping)
{
    EXPECT_EQ(count_steps(1, 3e9, 0, 0, 1), INT32_MAX);
    EXPECT_EQ(count_steps(-1, 0, -3e9, 0, 1), INT32_MIN);
    EXPECT_EQ(count_steps(-1, 3e9, 0, 0, 1), INT32_MAX) << "after a turn";
}

// Unbounded counts that never stop moving end at the limit of the count.
TEST(StepCountRange, UnboundedCountsSaturate)
{
    EXPECT_EQ(count_steps(1, std::nan(""), 0, 0, 1), INT32_MAX);
    EXPECT_EQ(count_steps(1, inf, 0, 0, 0x1p971), INT32_MAX);
    EXPECT_EQ(count_steps(-1, 0, -inf, 0, 0x1p971), INT32_MIN);
}

// Where the working value stops moving after some steps, the count is the
// number of moves that were made.
TEST(StepCountRange, StopsWhereTheValueNoLongerMoves)
{
    // From 2^53 - 4 by 1: 2^53 - 3 .. 2^53 are reached, then 2^53 + 1
    // rounds back to 2^53.
    EXPECT_EQ(count_steps(1, inf, 0, 0x1p53 - 4, 1), 4);
    EXPECT_EQ(count_steps(-1, 0, -inf, -(0x1p53 - 4), 1), -4);
}

} // namespace
