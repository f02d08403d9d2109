// pexmoor: the Q value.
#include "frame.h"

#include <cmath>
#include <cstdint>

namespace
{

// The sign is cleared on everything but a NaN, which keeps its sign bit and
// payload (the NaN of 0/0 on x86 is negative, and stays so).
double magnitude_keeping_nan(double x)
{
    return std::isnan(x) ? x : std::fabs(x);
}

} // namespace

// c^2 / (4 d^2 |a - b|), but by this exact sequence of binary64 operations:
// the stored quotient t first, then three divisions from the left. Other
// groupings differ in the last bits (1, 0, 1.0, 0.1 gives 25, not
// 24.999999999999996).
TARNEX_EXPORT double getQ(int32_t a, int32_t b, double c, double d)
{
    if (!library_ready())
        return 0.0;
    // The difference wraps modulo 2^32, as the 32-bit subtraction does.
    const double k = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    const double t = (k * d) / c;
    const double x = ((c / 4.0) / d) / t;
    return magnitude_keeping_nan(x);
}
