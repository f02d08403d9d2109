// serrick's calculations on the built DLL: step counts and directions.
#include "library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

using namespace tarnex_test;
using host::Args;
using host::Returns;

namespace
{

const double negative_nan = -quiet_nan;

struct Count {
    int32_t direction;
    double upper, lower, level, step;
    int32_t expected;
};

std::ostream &operator<<(std::ostream &out, const Count &c)
{
    return out << "CorvaneRecalc(" << c.direction << ", " << exact(c.upper) << ", " << exact(c.lower) << ", "
               << exact(c.level) << ", " << exact(c.step) << ") expecting " << c.expected;
}

host::CallResult recalc(Loaded &lib, const Count &c)
{
    return lib.call("CorvaneRecalc", Args().i32(c.direction).f64(c.upper).f64(c.lower).f64(c.level).f64(c.step),
                    Returns::Int);
}

class StepCount : public ReadyLibrary<serrick>, public testing::WithParamInterface<Count>
{
};

TEST_P(StepCount, CountsByRepeatedAddition)
{
    const host::CallResult r = recalc(*lib, GetParam());
    EXPECT_EQ(r.value(), GetParam().expected);
    EXPECT_EQ(r.bytes_removed, 36u);
    EXPECT_TRUE(r.floating_point_state_kept());
}

INSTANTIATE_TEST_SUITE_P(
    Counting, StepCount,
    testing::Values(Count{1, 10, 0, 5, 1, 4},   // 6, 7, 8, 9 are below 10
                    Count{-1, 10, 0, 5, 1, -4}, // 4, 3, 2, 1 are above 0
                    Count{1, 10, 0, 4, 2, 2},   // the step landing on 10 is not counted
                    Count{-1, 10, 0, 6, 2, -2}, // nor the one landing on 0
                    Count{1, 10, 0, 0, 3, 3}, Count{-1, 10, 0, 10, 3, -3}, Count{1, 10, 0, 5, 4, 1},
                    Count{1, 1, 0, 0, 0.1, 10},     // ten moves leave 1 - 2^-53; exact arithmetic allows 9
                    Count{-1, 1, 0, 1, 0.1, -10})); // ten moves leave 5 x 2^-55

INSTANTIATE_TEST_SUITE_P(Turning, StepCount,
                         testing::Values(Count{1, 10, 0, 9.5, 1, -9}, // 10.5 is not below 10: counts down
                                         Count{-1, 10, 0, 0.5, 1, 9}, // -0.5 is not above 0: counts up
                                         Count{1, 10, 0, 10, 1, -9},  // level on the upper bound
                                         Count{-1, 10, 0, 0, 1, 9},   // level on the lower bound
                                         Count{1, 10, 0, 5, 20, 0},   // no step fits either way
                                         Count{-1, 10, 0, 5, 20, 0}, Count{1, 6, 4, 5, 1, 0},
                                         Count{-1, 6, 4, 5, 1, 0}));

INSTANTIATE_TEST_SUITE_P(DirectionNeitherOneNorMinusOne, StepCount,
                         testing::Values(Count{0, 10, 0, 5, 1, 0}, Count{2, 10, 0, 5, 1, 0}, Count{-2, 10, 0, 5, 1, 0},
                                         Count{INT32_MAX, 10, 0, 5, 1, 0}, Count{INT32_MIN, 10, 0, 5, 1, 0}));

INSTANTIATE_TEST_SUITE_P(
    BoundsOnEitherSide, StepCount,
    testing::Values(Count{1, 10, 0, 12, 1, -11},                              // above the upper bound: 11 down to 1
                    Count{-1, 10, 0, 12, 1, -11}, Count{1, 10, 0, -3, 1, 12}, // below the lower bound: up through it
                    Count{-1, 10, 0, -3, 1, 12}, Count{1, 0, 10, 5, 1, 0},    // lower bound above the upper one
                    Count{-1, 0, 10, 5, 1, 0}, Count{1, 0, 10, 20, 1, -9}, Count{-1, 0, 10, -20, 1, 19}));

INSTANTIATE_TEST_SUITE_P(InfinitiesNaNsAndZeros, StepCount,
                         testing::Values(Count{1, 10, quiet_nan, 5, 1, 4},  // counting up ignores the lower bound
                                         Count{-1, 10, quiet_nan, 5, 1, 4}, // a NaN fails the downward test
                                         Count{-1, 10, negative_nan, 5, 1, 4},
                                         Count{-1, quiet_nan, 0, 5, 1, -4}, // counting down ignores the upper bound
                                         Count{-1, 10, inf, 5, 1, 4},       // nothing is above +infinity
                                         Count{1, -inf, 0, 5, 1, -4},       // nothing is below -infinity
                                         Count{1, 10, 0, 5, inf, 0}, Count{-1, 10, 0, 5, inf, 0},
                                         Count{-1, 10, -0.0, 1, 1, 8}, // +0.0 is not above -0.0
                                         Count{1, inf, 0, 0, 1e308,
                                               1}, // the second sum overflows: binary64 per operation
                                         Count{-1, 10, -inf, 0, 1e308, -1}));

// No sum is at or above a NaN upper bound, so the upward test holds and the
// count goes up until a move no longer changes the value (2^53 + 1 rounds
// back to 2^53). A test that needs the sum below the bound would count
// down to -7 in the first row and find no step in the second.
INSTANTIATE_TEST_SUITE_P(NaNUpperBound, StepCount,
                         testing::Values(Count{1, quiet_nan, 0x1p53 - 10, 0x1p53 - 2, 1, 2},
                                         Count{-1, quiet_nan, 0x1p53 - 1, 0x1p53 - 2, 1, 2})); // down does not fit

// Arguments on which counting would never end: a move that does not bring
// the working value closer to the bound ends the count.
INSTANTIATE_TEST_SUITE_P(NoProgress, StepCount,
                         testing::Values(Count{1, 10, 0, 5, 0, 0},  // zero step: chooses up, cannot move
                                         Count{-1, 10, 0, 5, 0, 0}, // 5 - 0 is above 0 but no lower than 5
                                         Count{1, 10, 0, 5, -0.0, 0},
                                         Count{1, 10, 0, 5, -1, 0},  // negative step: 4 is below 10 but not above 5
                                         Count{-1, 10, 0, 5, -1, 0}, // 6 is above 0 but not below 5
                                         Count{1, 10, 0, 5, -inf, 0},
                                         Count{1, 10, 0, 5, quiet_nan, 0}, // a NaN step chooses up in both directions
                                         Count{-1, 10, 0, 5, quiet_nan, 0},
                                         Count{1, 10, 0, quiet_nan, 1, 0}, // a NaN level as well
                                         Count{1, 10, 0, -inf, 1, 0},      // -infinity + 1 stays -infinity
                                         Count{1, 10, 0, -inf, inf, 0},    // the first sum is a NaN
                                         Count{-1, 10, 0, inf, 1, 0},      // +infinity - 1 stays +infinity
                                         Count{1, 2e16, 0, 1e16, 0.5, 0},  // a step too small for the level
                                         Count{-1, 2e16, 0, 1e16, 0.5, 0},
                                         Count{1, 0x1p53 + 8, 0, 0x1p53, 1, 0}, // 2^53 + 1 rounds back to 2^53
                                         Count{-1, 0, -0x1p53 - 8, -0x1p53, 1, 0}));

// Below 2^52 steps from zero every move changes the working value; from
// there on a move may not.
INSTANTIATE_TEST_SUITE_P(NearTheLastPlace, StepCount,
                         testing::Values(Count{1, 0x1p52 - 1, 0, 0x1p52 - 4, 1, 2},
                                         Count{1, 0x1p52 + 4, 0, 0x1p52, 1, 3},
                                         Count{1, 0x1p53 + 8, 0, 0x1p53 - 2, 1, 2}, // 2^53 - 1, 2^53, then stuck
                                         Count{-1, 0, -0x1p53 - 8, -0x1p53 + 2, 1, -2}));

TEST(StepCountGate, NotReadyAnswersZeroWithoutLookingAtArguments)
{
    Loaded lib(serrick);
    for (const Count &c :
         {Count{1, 10, 0, 5, 1, 0}, Count{1, quiet_nan, quiet_nan, quiet_nan, 0, 0}, Count{-1, 10, 0, 5, 1, 0}}) {
        const host::CallResult r = recalc(lib, c);
        EXPECT_EQ(r.value(), 0) << c;
        EXPECT_EQ(r.bytes_removed, 36u);
        EXPECT_TRUE(r.floating_point_state_kept());
    }
}

TEST(StepCountGate, CallsDoNotChangeTheCallersPrecision)
{
    // A caller whose thread computes with 64-bit x87 precision.
    Loaded lib(serrick);
    lib.init();
    for (uint16_t control_word : {0x037F, 0x007F}) {
        lib.machine.set_x87_control_word(control_word);
        const host::CallResult r = recalc(lib, Count{1, 1, 0, 0, 0.1, 10});
        EXPECT_EQ(r.value(), 10);
        EXPECT_EQ(r.control_word_after, control_word);
    }
}

struct Direction {
    int32_t value, fallback, expected;
};

void PrintTo(const Direction &d, std::ostream *out)
{
    *out << "CorvaneDirection(" << d.value << ", " << d.fallback << ") expecting " << d.expected;
}

class DirectionFromSign : public testing::TestWithParam<Direction>
{
};

// The direction needs no Init: the same answers before and after it.
TEST_P(DirectionFromSign, SameBeforeAndAfterInit)
{
    const Direction &d = GetParam();
    Loaded lib(serrick);
    for (int round = 0; round < 2; ++round) {
        const host::CallResult r = lib.call("CorvaneDirection", Args().i32(d.value).i32(d.fallback), Returns::Int);
        EXPECT_EQ(r.value(), d.expected) << "round " << round;
        EXPECT_EQ(r.bytes_removed, 8u);
        lib.init();
    }
}

INSTANTIATE_TEST_SUITE_P(Signs, DirectionFromSign,
                         testing::Values(Direction{INT32_MAX, 0, 1}, Direction{INT32_MIN, 0, -1}, Direction{1, 1, 1},
                                         Direction{1, -1, 1}, Direction{1, 0, 1}, Direction{1, 7, 1},
                                         Direction{2, 7, 1}, Direction{-1, 1, -1}, Direction{-1, 0, -1},
                                         Direction{-2, 7, -1}, Direction{5, -1, 1}));

INSTANTIATE_TEST_SUITE_P(FallbackComesBackAsPassed, DirectionFromSign,
                         testing::Values(Direction{0, 1, 1}, Direction{0, -1, -1}, Direction{0, 0, 0},
                                         Direction{0, 7, 7}, Direction{0, -7, -7}, Direction{0, INT32_MAX, INT32_MAX},
                                         Direction{0, INT32_MIN, INT32_MIN}));

} // namespace
