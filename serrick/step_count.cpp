#include "step_count.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{

// A NaN sum lets the upward test hold: only an ordered "at or above" stops.
bool fits_upward(double value, double step, double upper)
{
    return !(value + step >= upper);
}

// A NaN difference makes the downward test fail: only "strictly above" holds.
bool fits_downward(double value, double step, double lower)
{
    return value - step > lower;
}

// Whether every move between `level` and `bound` changes the working value.
// A finite value of magnitude below step x 2^52 lies less than one step from
// both its neighbours, so adding or subtracting a positive normal step lands
// on or past a neighbour whatever the rounding, and a result flushed to zero
// has still moved. The working value moves from `level` toward `bound` and
// stays between the two, so when both are below that magnitude, so is every
// working value, and the counting loop can leave out the test for a move
// that goes nowhere.
//
// The comparisons are the quiet ones and the product is exact, so the check
// sets no floating-point flag of its own.
bool always_moves(double level, double step, double bound)
{
    // Also turns away a zero, negative, subnormal or NaN step.
    if (!std::isgreaterequal(step, 0x1p-1022))
        return false;
    // From 2^972 on, step x 2^52 is beyond every finite magnitude.
    const double reach = std::isless(step, 0x1p972) ? step * 0x1p52 : std::numeric_limits<double>::infinity();
    const auto within = [reach](double x) { return std::isless(-reach, x) && std::isless(x, reach); };
    return within(level) && within(bound);
}

// Each pass adds the step once; the sum that is tested is the sum that is
// kept, so rounding errors accumulate exactly as the moves do. A move that
// does not raise the working value (zero, negative or NaN step, or a value
// the step no longer changes) would repeat forever, so counting ends there;
// so it does when the count would leave the 32-bit range.
//
// Both directions count down the moves still left within that range: one
// decrement is then both the count and the test of the limit.
int32_t count_upward(double value, double step, double upper)
{
    constexpr uint32_t limit = INT32_MAX;
    uint32_t left = limit;
    if (always_moves(value, step, upper)) {
        do {
            value += step;
            if (value >= upper)
                return int32_t(limit - left);
        } while (--left != 0);
    } else {
        do {
            const double next = value + step;
            if (next >= upper || !(next > value))
                return int32_t(limit - left);
            value = next;
        } while (--left != 0);
    }
    return INT32_MAX;
}

int32_t count_downward(double value, double step, double lower)
{
    constexpr uint32_t limit = uint32_t(INT32_MAX) + 1;
    uint32_t left = limit;
    if (always_moves(value, step, lower)) {
        do {
            value -= step;
            if (!(value > lower))
                return int32_t(int64_t(left) - int64_t(limit));
        } while (--left != 0);
    } else {
        do {
            const double next = value - step;
            if (!(next > lower) || !(next < value))
                return int32_t(int64_t(left) - int64_t(limit));
            value = next;
        } while (--left != 0);
    }
    return INT32_MIN;
}

} // namespace

int32_t count_steps(int32_t direction, double upper, double lower, double level, double step)
{
    if (direction == 1) {
        if (fits_upward(level, step, upper))
            return count_upward(level, step, upper);
        if (fits_downward(level, step, lower))
            return count_downward(level, step, lower);
    } else if (direction == -1) {
        if (fits_downward(level, step, lower))
            return count_downward(level, step, lower);
        if (fits_upward(level, step, upper))
            return count_upward(level, step, upper);
    }
    return 0;
}
