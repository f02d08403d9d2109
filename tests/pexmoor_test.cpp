// getQ on the built DLL, compared bit for bit: signs of zeros, NaN sign and
// payload, and the last bits that the order of operations decides.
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

constexpr uint64_t x86_default_nan = 0xFFF8000000000000; // what 0/0 gives: sign bit set
constexpr uint64_t plus_zero = 0;
constexpr uint64_t plus_inf = 0x7FF0000000000000;

struct Q {
    int32_t a, b;
    uint64_t c, d; // bits
    uint64_t expected;
};

Q q(int32_t a, int32_t b, double c, double d, double expected)
{
    return {a, b, bits_of(c), bits_of(d), bits_of(expected)};
}

Q q_bits(int32_t a, int32_t b, uint64_t c, uint64_t d, uint64_t expected)
{
    return {a, b, c, d, expected};
}

void PrintTo(const Q &q, std::ostream *out)
{
    *out << "getQ(" << q.a << ", " << q.b << ", " << exact(from_bits(q.c)) << ", " << exact(from_bits(q.d))
         << ") expecting " << exact(from_bits(q.expected)) << std::hex << " 0x" << q.expected;
}

host::CallResult get_q(Loaded &lib, const Q &q)
{
    return lib.call("getQ", Args().i32(q.a).i32(q.b).bits64(q.c).bits64(q.d), Returns::Double);
}

class QValue : public ReadyLibrary<pexmoor>, public testing::WithParamInterface<Q>
{
};

TEST_P(QValue, MatchesBitForBit)
{
    const host::CallResult r = get_q(*lib, GetParam());
    EXPECT_EQ(r.st0_bits, GetParam().expected) << std::hex << "got 0x" << r.st0_bits << " = " << exact(r.real());
    EXPECT_EQ(r.bytes_removed, 24u);
    EXPECT_TRUE(r.floating_point_state_kept());
}

INSTANTIATE_TEST_SUITE_P(Ordinary, QValue,
                         testing::Values(q(7, 3, 2.0, 0.5, 1.0),  // k = 4, t = 1
                                         q(3, 7, 2.0, 0.5, 1.0),  // k = -4: x = -1, magnitude 1
                                         q(10, 0, 3.0, 1.5, 0.1), // t = 5
                                         // The stored t and the left-to-right divisions decide
                                         // the last bits; c * c / (4 * d * d * k) would give
                                         // 24.999999999999996 and 0.01.
                                         q(1, 0, 1.0, 0.1, 25.0), q(1, 0, 0.3, 1.5, 0.009999999999999998),
                                         q(4, 1, 1.0, 0.1, 8.333333333333332)));

INSTANTIATE_TEST_SUITE_P(WrappingDifference, QValue,
                         testing::Values(q(2147483647, -2147483648, 1.0, 1.0, 0.25),            // k = -1
                                         q(-2147483648, 1, 1.0, 1.0, 1.1641532188114492e-10),   // k = 2^31 - 1
                                         q(2147483647, -1, 1.0, 1.0, 1.1641532182693481e-10))); // k = -2^31

INSTANTIATE_TEST_SUITE_P(ZerosAndInfinities, QValue,
                         testing::Values(q(5, 5, 2.0, 0.5, inf),    // t = +0
                                         q(7, 3, 0.0, 0.5, 0.0),    // t = +inf
                                         q(3, 7, 0.0, 0.5, 0.0),    // x = -0, sign cleared
                                         q(7, 3, -0.0, 0.5, 0.0),   //
                                         q(7, 3, 2.0, 0.0, inf),    //
                                         q(3, 7, 2.0, 0.0, inf),    // t = -0, x = -inf
                                         q(5, 5, 2.0, 0.0, inf),    //
                                         q(7, 3, 2.0, -0.0, inf),   //
                                         q(7, 3, -inf, 0.5, inf),   // t = -0
                                         q(5, 5, inf, 0.5, inf),    //
                                         q(7, 3, 2.0, inf, 0.0),    // t = +inf
                                         q(3, 7, 2.0, -inf, 0.0))); //

// Invalid operations give the processor's default NaN, whose sign bit is
// set; the magnitude step must not clear it.
INSTANTIATE_TEST_SUITE_P(InvalidOperations, QValue,
                         testing::Values(q_bits(7, 3, plus_zero, plus_zero, x86_default_nan),    // 0/0
                                         q_bits(5, 5, plus_zero, bits_of(0.5), x86_default_nan), // 0/0
                                         q_bits(5, 5, bits_of(2.0), plus_inf, x86_default_nan),  // 0 * inf
                                         q_bits(7, 3, plus_inf, plus_inf, x86_default_nan),      // inf/inf
                                         q_bits(5, 5, plus_inf, plus_inf, x86_default_nan)));    // 0 * inf

// A NaN argument comes back quiet, with its sign and payload.
INSTANTIATE_TEST_SUITE_P(NaNArguments, QValue,
                         testing::Values(q_bits(7, 3, 0x7FF8000000000123, bits_of(0.5), 0x7FF8000000000123),
                                         q_bits(7, 3, 0xFFF8000000000456, bits_of(0.5), 0xFFF8000000000456),
                                         q_bits(7, 3, 0x7FF0000000000789, bits_of(0.5), 0x7FF8000000000789),
                                         q_bits(5, 5, 0xFFF0000000000001, bits_of(0.0), 0xFFF8000000000001),
                                         q_bits(7, 3, bits_of(2.0), 0xFFF8000000000abc, 0xFFF8000000000abc),
                                         q_bits(7, 3, bits_of(0.0), 0x7FF4000000000def, 0x7FFC000000000def),
                                         q_bits(5, 5, plus_inf, 0xFFF0000000000002, 0xFFF8000000000002)));

// Intermediate values outside the binary64 range: each operation rounds to
// binary64 on its own, so an overflow or underflow on the way stays.
INSTANTIATE_TEST_SUITE_P(RoundedPerOperation, QValue,
                         testing::Values(q(2, 0, 1.0e308, 1.0e308, 0.0), // k * d overflows, t = inf
                                         q_bits(5, 5, bits_of(1.0e-300), bits_of(1.0e300), x86_default_nan),
                                         q(1, 0, smallest_subnormal, 1.0e-300, 0.0))); // c / 4 underflows to 0

TEST(QValueGate, NotReadyGivesPlusZeroForAnyArguments)
{
    Loaded lib(pexmoor);
    for (const Q &q : {q(7, 3, 2.0, 0.5, 0.0), q(5, 5, 2.0, 0.5, 0.0),
                       q_bits(7, 3, 0x7FF0000000000001, 0xFFF8000000000000, plus_zero)}) {
        const host::CallResult r = get_q(lib, q);
        EXPECT_EQ(r.st0_bits, plus_zero);
        EXPECT_EQ(r.bytes_removed, 24u);
        EXPECT_TRUE(r.floating_point_state_kept());
    }
}

} // namespace
