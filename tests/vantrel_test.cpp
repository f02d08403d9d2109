// vantrel's quotients, products and reciprocal on the built DLL. Each export
// takes a fixed block of arguments and reads only some of them: the others
// are filled with NaNs and garbage to show they change nothing.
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

constexpr double tiny = smallest_subnormal;
constexpr uint64_t any_nan = 0x7FF8DEADBEEFDEAD; // marks "a NaN, which one is not fixed"

// What unread slots hold: signalling and quiet NaNs, infinities, garbage.
constexpr uint64_t unread_fillings[] = {0,
                                        0x7FF0000000000001,
                                        0xFFF8000000000000,
                                        0xFFF4DEADBEEF0001,
                                        0x7FF0000000000000,
                                        0xDEADBEEFCAFEF00D,
                                        0x8000000000000000};

// The four 8-byte slots of an export, which two it reads, and in what order
// a row gives them: always the lower slot first.
struct Export {
    const char *name;
    int first_slot, second_slot; // 0-based
};

const Export getdNChan{"getdNChan", 2, 3};   // third / fourth
const Export getdRnQ{"getdRnQ", 1, 2};       // third / second
const Export getdDRnQ{"getdDRnQ", 1, 3};     // fourth / second
const Export getdRnQMax{"getdRnQMax", 1, 3}; // (4 * second) * fourth
const Export getdDRnQMax{"getdDRnQMax", 1, 3};

struct Row {
    const Export *e;
    double first, second; // the values of the two read slots, lower slot first
    uint64_t expected;
};

Row row(const Export &e, double first, double second, double expected)
{
    return {&e, first, second, bits_of(expected)};
}

Row row_bits(const Export &e, double first, double second, uint64_t expected)
{
    return {&e, first, second, expected};
}

void PrintTo(const Row &r, std::ostream *out)
{
    *out << r.e->name << " reading " << exact(r.first) << " and " << exact(r.second) << " expecting "
         << (r.expected == any_nan ? "a NaN" : exact(from_bits(r.expected)));
}

Args block(const Row &r, uint64_t filling)
{
    uint64_t slots[4] = {filling, filling, filling, filling};
    slots[r.e->first_slot] = bits_of(r.first);
    slots[r.e->second_slot] = bits_of(r.second);
    Args args;
    for (uint64_t slot : slots)
        args.bits64(slot);
    return args;
}

void expect_bits(uint64_t actual, uint64_t expected)
{
    if (expected == any_nan)
        EXPECT_TRUE(std::isnan(from_bits(actual))) << std::hex << "got 0x" << actual;
    else
        EXPECT_EQ(actual, expected) << std::hex << "got 0x" << actual << " = " << exact(from_bits(actual));
}

using Ready = ReadyLibrary<vantrel>;

class QuotientsAndProducts : public Ready, public testing::WithParamInterface<Row>
{
};

std::string export_and_index(const testing::TestParamInfo<Row> &info)
{
    return std::string(info.param.e->name) + "_" + std::to_string(info.index);
}

TEST_P(QuotientsAndProducts, ReadOnlyTheirArguments)
{
    for (uint64_t filling : unread_fillings) {
        const host::CallResult r = lib->call(GetParam().e->name, block(GetParam(), filling), Returns::Double);
        SCOPED_TRACE(testing::Message() << std::hex << "unread slots 0x" << filling);
        expect_bits(r.st0_bits, GetParam().expected);
        EXPECT_EQ(r.bytes_removed, 32u);
        EXPECT_TRUE(r.floating_point_state_kept());
    }
}

INSTANTIATE_TEST_SUITE_P(Quotients, QuotientsAndProducts,
                         testing::Values(row(getdNChan, 7.0, 2.0, 3.5), row(getdNChan, 1.0, 10.0, 0.1),
                                         row(getdNChan, 1e308, 0.5, inf),         // overflows
                                         row(getdNChan, tiny, 2.0, 0.0),          // a tie, to even: 0
                                         row(getdNChan, 3 * tiny, 2.0, 2 * tiny), // a tie, to even
                                         row(getdNChan, -1.0, inf, -0.0), row(getdNChan, inf, -0.0, -inf),
                                         row_bits(getdNChan, quiet_nan, 2.0, any_nan),
                                         row(getdRnQ, 3.0, 1.0, 1.0 / 3.0), // third over second, not 3
                                         row(getdRnQ, 4.0, 1.0, 0.25), row(getdDRnQ, 4.0, -2.0, -0.5),
                                         row(getdDRnQ, 0.0, 5.0, inf), row(getdDRnQ, -0.0, 5.0, -inf),
                                         row_bits(getdDRnQ, 0.0, 0.0, any_nan), row_bits(getdDRnQ, inf, -inf, any_nan)),
                         export_and_index);

// 4.0 meets the second argument before the fourth: below 2^1022 that first
// product is exact and the result is rounded once.
INSTANTIATE_TEST_SUITE_P(
    Products, QuotientsAndProducts,
    testing::Values(row(getdRnQMax, 2.5, 3.0, 30.0), row(getdDRnQMax, 2.5, 3.0, 7.5), row(getdRnQMax, -1.5, 2.0, -12.0),
                    row(getdDRnQMax, -1.5, 2.0, -3.0), row(getdRnQMax, 0.1, 3.0, 1.2000000000000002),
                    row(getdDRnQMax, 0.1, 3.0, 0.30000000000000004),
                    row(getdRnQMax, 3 * tiny, 0.5, 6 * tiny),  // 4 * (3 tiny * 0.5) would give 8 tiny
                    row(getdDRnQMax, 3 * tiny, 0.5, 2 * tiny), // 1.5 tiny: a tie, to even
                    row(getdRnQMax, tiny, 0.5, 2 * tiny), row(getdDRnQMax, tiny, 0.5, 0.0),
                    row_bits(getdRnQMax, 0.0, inf, any_nan), row_bits(getdDRnQMax, inf, 0.0, any_nan),
                    row(getdRnQMax, -inf, 2.0, -inf), row(getdDRnQMax, -inf, 2.0, -inf),
                    row_bits(getdRnQMax, quiet_nan, 2.0, any_nan), row_bits(getdDRnQMax, 2.0, quiet_nan, any_nan),
                    row(getdRnQMax, -0.0, 5.0, -0.0), row(getdDRnQMax, -0.0, 5.0, -0.0),
                    row(getdRnQMax, -0.0, -1.0, 0.0), row(getdDRnQMax, -0.0, -1.0, 0.0),
                    row(getdRnQMax, 1e-200, -1e-200, -0.0), row(getdDRnQMax, 1e-200, -1e-200, -0.0),
                    // each product rounded to binary64 on its own: 4 * 1e308 overflows
                    row(getdRnQMax, 1e308, 0.25, inf), row_bits(getdRnQMax, 1e308, 0.0, any_nan),
                    row(getdRnQMax, 1e154, 1e154, inf), row(getdDRnQMax, 1e154, 1e154, 1e154 * 1e154)),
    export_and_index);

struct Reciprocal {
    int32_t divisor;
    double dividend;
    uint64_t expected;
};

Reciprocal reciprocal(int32_t divisor, double dividend, double expected)
{
    return {divisor, dividend, bits_of(expected)};
}

void PrintTo(const Reciprocal &r, std::ostream *out)
{
    *out << "getdQN(" << r.divisor << ", " << exact(r.dividend) << ") expecting "
         << (r.expected == any_nan ? "a NaN" : exact(from_bits(r.expected)));
}

Args reciprocal_block(const Reciprocal &r, uint64_t filling)
{
    return Args().bits64(filling).bits64(filling).i32(r.divisor).f64(r.dividend);
}

class ReciprocalValue : public Ready, public testing::WithParamInterface<Reciprocal>
{
};

TEST_P(ReciprocalValue, DividesTwiceWithTheQuotientRounded)
{
    for (uint64_t filling : unread_fillings) {
        const host::CallResult r = lib->call("getdQN", reciprocal_block(GetParam(), filling), Returns::Double);
        SCOPED_TRACE(testing::Message() << std::hex << "unread slots 0x" << filling);
        expect_bits(r.st0_bits, GetParam().expected);
        EXPECT_EQ(r.bytes_removed, 28u);
        EXPECT_TRUE(r.floating_point_state_kept());
    }
}

const double just_above_2_to_minus_1023 = std::nextafter(0x1p-1023, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Divisions, ReciprocalValue,
    testing::Values(reciprocal(49, 1.0, 49.00000000000001), // 49 / 1.0 would give 49
                    reciprocal(93, 1.0, 92.99999999999999), reciprocal(11, 0.1, 109.99999999999999),
                    reciprocal(7, 0.3, 23.333333333333332), reciprocal(1, 3.0, 1.0 / 3.0),
                    reciprocal(-2147483647 - 1, 1.0, -2147483648.0), reciprocal(2147483647, 1.0, 2147483647.0),
                    // the quotient is a subnormal tie, rounded to even 2^-1024: its reciprocal overflows
                    reciprocal(2, just_above_2_to_minus_1023, inf)));

INSTANTIATE_TEST_SUITE_P(ZerosInfinitiesNaNs, ReciprocalValue,
                         testing::Values(reciprocal(0, 2.0, 0.0), reciprocal(0, -2.0, -0.0),
                                         Reciprocal{0, 0.0, any_nan}, Reciprocal{0, -0.0, any_nan},
                                         reciprocal(0, inf, 0.0), reciprocal(0, -inf, -0.0), reciprocal(5, -0.0, -inf),
                                         reciprocal(-5, -0.0, inf), reciprocal(5, inf, 0.0), reciprocal(-5, inf, -0.0),
                                         Reciprocal{3, quiet_nan, any_nan}));

// Before vantrelInit every export gives +0.0 with every bit clear, and
// still removes its arguments.
TEST(DerivedValueGate, NotReadyGivesPlusZero)
{
    Loaded lib(vantrel);
    const Args nans = Args().f64(quiet_nan).f64(quiet_nan).f64(quiet_nan).f64(quiet_nan);
    for (const char *name : {"getdNChan", "getdRnQ", "getdDRnQ", "getdRnQMax", "getdDRnQMax"}) {
        for (const Args &args : {nans, Args().f64(0).f64(0.0).f64(1.0).f64(0)}) {
            const host::CallResult r = lib.call(name, args, Returns::Double);
            EXPECT_EQ(r.st0_bits, 0u) << name;
            EXPECT_EQ(r.bytes_removed, 32u) << name;
            EXPECT_TRUE(r.floating_point_state_kept()) << name;
        }
    }
    for (const Reciprocal &r : {Reciprocal{0, quiet_nan, 0}, Reciprocal{0, 2.0, 0}}) {
        const host::CallResult result = lib.call("getdQN", reciprocal_block(r, 0x7FF0000000000001), Returns::Double);
        EXPECT_EQ(result.st0_bits, 0u);
        EXPECT_EQ(result.bytes_removed, 28u);
        EXPECT_TRUE(result.floating_point_state_kept());
    }
}

} // namespace
