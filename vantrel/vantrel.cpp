// vantrel: quotients, products and a reciprocal of the host's values.
//
// Every export takes a fixed block of arguments (four 8-byte values, or two,
// a 32-bit integer and one for getdQN) and reads only the ones it needs; the
// others are never touched, whatever bits they hold.
#include "frame.h"

#include <cstdint>

TARNEX_EXPORT double getdNChan(double, double, double dividend, double divisor)
{
    if (!library_ready())
        return 0.0;
    return dividend / divisor;
}

TARNEX_EXPORT double getdRnQ(double, double divisor, double dividend, double)
{
    if (!library_ready())
        return 0.0;
    return dividend / divisor;
}

TARNEX_EXPORT double getdDRnQ(double, double divisor, double, double dividend)
{
    if (!library_ready())
        return 0.0;
    return dividend / divisor;
}

// 4.0 meets the second argument before the fourth: below 2^1022 that first
// product is exact, so the result is 4ab rounded once, which 4 * (a * b)
// is not where a * b lands among the subnormals.
TARNEX_EXPORT double getdRnQMax(double, double second, double, double fourth)
{
    if (!library_ready())
        return 0.0;
    return (4.0 * second) * fourth;
}

TARNEX_EXPORT double getdDRnQMax(double, double second, double, double fourth)
{
    if (!library_ready())
        return 0.0;
    return second * fourth;
}

// Two divisions with the quotient rounded in between: 49, 1.0 gives
// 49.00000000000001, where divisor / dividend would give 49.
TARNEX_EXPORT double getdQN(double, double, int32_t divisor, double dividend)
{
    if (!library_ready())
        return 0.0;
    const double quotient = dividend / divisor;
    return 1.0 / quotient;
}
