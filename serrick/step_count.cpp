#include "step_count.h"

#include <cstdint>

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

// Each pass adds the step once; the sum that is tested is the sum that is
// kept, so rounding errors accumulate exactly as the moves do. A move that
// does not raise the working value (zero, negative or NaN step, or a value
// the step no longer changes) would repeat forever, so counting ends there;
// so it does when the count would leave the 32-bit range.
int32_t count_upward(double value, double step, double upper)
{
    int32_t count = 0;
    for (;;) {
        double next = value + step;
        if (next >= upper || !(next > value) || count == INT32_MAX)
            return count;
        value = next;
        ++count;
    }
}

int32_t count_downward(double value, double step, double lower)
{
    int32_t count = 0;
    for (;;) {
        double next = value - step;
        if (!(next > lower) || !(next < value) || count == INT32_MIN)
            return count;
        value = next;
        --count;
    }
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
