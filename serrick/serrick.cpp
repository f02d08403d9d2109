// serrick: whole steps between a level and a bound, and a direction from a sign.
#include "frame.h"
#include "step_count.h"

TARNEX_EXPORT int32_t CorvaneRecalc(int32_t direction, double upper, double lower, double level, double step)
{
    if (!library_ready())
        return 0;
    return count_steps(direction, upper, lower, level, step);
}

// Not gated: it gives the same answer before and after CorvaneInit. The
// fallback comes back as passed, not reduced to a sign.
TARNEX_EXPORT int32_t CorvaneDirection(int32_t value, int32_t fallback)
{
    if (value > 0)
        return 1;
    if (value < 0)
        return -1;
    return fallback;
}
