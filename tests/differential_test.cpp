// The shipped DLLs against the reference model on generated arguments: the
// bit patterns a host may really pass (NaNs with payloads of either sign,
// subnormals, infinities, -0.0, integers at the ends of their range, garbage
// in the slots an export does not read), each call checked for its result,
// the bytes it removed and the caller's floating-point state, before and
// after the Init export, at every x87 precision a caller may have set.
//
// TARNEX_DIFFERENTIAL_SEED picks the random streams (each test derives its
// own from it and its name, so one test run alone draws the same calls);
// TARNEX_DIFFERENTIAL_CALLS sets the calls per export in each test, e.g.
// 1000000 for a long run.
#include "draw.h"
#include "library.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace tarnex_test;
namespace model = tarnex_model;
using host::Returns;

namespace
{

constexpr uint64_t default_seed = 0x7A726E657801;
constexpr uint64_t default_calls = 4000;
// The most moves a drawn step count may make: enough for bounds thousands
// of steps away, few enough that every call stays cheap on the emulated CPU.
constexpr uint64_t max_moves = 3000;
// Far more than any call within max_moves needs, and far less than an
// endless count would run before the emulator gives up on it.
constexpr uint64_t instruction_budget = 2'000'000;
// Failures reported in full; the rest are only counted.
constexpr uint64_t reported_failures = 20;

uint64_t environment_number(const char *name, uint64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const uint64_t value = std::strtoull(text, &end, 0);
    if (*end) {
        ADD_FAILURE() << name << "=\"" << text << "\" is not a number; using " << fallback;
        return fallback;
    }
    return value;
}

uint64_t seed()
{
    static const uint64_t value = environment_number("TARNEX_DIFFERENTIAL_SEED", default_seed);
    return value;
}

uint64_t calls_per_export()
{
    static const uint64_t value = environment_number("TARNEX_DIFFERENTIAL_CALLS", default_calls);
    return value;
}

std::string hex(uint64_t bits, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, bits);
    return text;
}

std::string describe_real(uint64_t bits)
{
    char text[40];
    std::snprintf(text, sizeof text, " (%.17g)", from_bits(bits));
    return hex(bits, 16) + text;
}

std::string describe_int(int32_t value)
{
    return hex(uint32_t(value), 8) + " (" + std::to_string(value) + ")";
}

// ---------------------------------------------------------------------------
// Arguments

// The draws of one test. A seed draws the same arguments with any compiler
// and library: no expression in this file leaves the order of its draws to
// the compiler. Where one value takes several draws, each goes into a named
// local first, in the order g++ 12 took them when they shared one expression,
// so that a seed still draws the arguments it drew then.
class Draw : public tarnex_draw::Stream
{
  public:
    using Stream::Stream;

    double significand() { return 1.0 + unit(); } // [1, 2)
    int exponent(int low, int high) { return low + int(below(uint64_t(high - low + 1))); }
    double sign() { return percent(50) ? 1.0 : -1.0; }

    // sign * significand * 2^e: the sign drawn first, then the significand.
    double signed_real(int e)
    {
        const double s = sign();
        const double m = significand();
        return s * std::ldexp(m, e);
    }

    // What a host may pass as a real: uniform bit patterns, the special
    // values, ordinary magnitudes and magnitudes at the ends of the range.
    uint64_t real()
    {
        const uint64_t kind = below(100);
        if (kind < 35)
            return bits();
        if (kind < 70)
            return special_real();
        if (kind < 90)
            return ordinary_real();
        return extreme_real();
    }

    uint64_t special_real()
    {
        static const uint64_t table[] = {
            0x0000000000000000, 0x8000000000000000, // zeros
            0x7FF0000000000000, 0xFFF0000000000000, // infinities
            0x7FF8000000000000, 0xFFF8000000000000, // quiet NaNs, the second the x86 default
            0x7FF800000000BEEF, 0xFFFC0000DEADBEEF, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF,
            0x7FF0000000000001, 0xFFF0000000000001, // signalling NaNs
            0x7FF4000000000000, 0xFFF7FFFFFFFFFFFF, 0x7FF00000CAFEF00D, 0xFFF0000000012345,
            0x0000000000000001, 0x8000000000000001, // smallest subnormal
            0x000FFFFFFFFFFFFF, 0x800FFFFFFFFFFFFF, // largest subnormal
            0x0010000000000000, 0x8010000000000000, // smallest normal
            0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, // largest normal
            bits_of(1.0),       bits_of(-1.0),      bits_of(0.1),       bits_of(-0.1),
        };
        const uint64_t kind = below(100);
        if (kind < 50)
            return table[below(std::size(table))];
        if (kind < 75) { // a power of two, or one of its neighbours
            uint64_t power = bits_of(std::ldexp(1.0, exponent(-1074, 1023)));
            const uint64_t side = below(3);
            if (side == 1)
                power += 1;
            else if (side == 2)
                power -= 1;
            return power | (percent(50) ? sign_bit : 0);
        }
        if (kind < 85)
            return any_nan();
        if (kind < 95) // any subnormal
            return bits() & 0x800FFFFFFFFFFFFF;
        return bits_of(double(int(below(41)) - 20));
    }

    // Either sign, quiet or signalling, any payload.
    uint64_t any_nan()
    {
        const uint64_t sign_and_payload = bits() & 0x800FFFFFFFFFFFFF;
        const uint64_t nonzero_low_bits = 1 + below(0xFFFF);
        return sign_and_payload | 0x7FF0000000000000 | nonzero_low_bits;
    }

    // A finite value where rounding, not range, is what matters.
    uint64_t ordinary_real()
    {
        const double s = sign();
        const int e = exponent(-40, 40);
        const double m = significand();
        return bits_of(s * std::ldexp(m, e));
    }

    // Near the ends of the binary64 range, subnormals included.
    uint64_t extreme_real()
    {
        const int e = percent(50) ? exponent(-1074, -990) : exponent(990, 1023);
        return bits_of(signed_real(e));
    }

    int32_t integer()
    {
        static const int32_t table[] = {0, 1, -1, 2, -2, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
        const uint64_t kind = below(100);
        if (kind < 40)
            return table[below(std::size(table))];
        if (kind < 60)
            return int32_t(below(2001)) - 1000;
        if (kind < 70) { // 2^k - 1, 2^k or 2^k + 1, wrapping at 2^31
            const uint32_t power = uint32_t(1) << below(32);
            const uint32_t offset = uint32_t(below(3));
            return int32_t(power + offset - 1);
        }
        return int32_t(uint32_t(bits()));
    }

  private:
    static constexpr uint64_t sign_bit = 0x8000000000000000;
};

// One call's arguments, kept as bits to print them when the call fails.
class Call
{
  public:
    explicit Call(const char *name) : name(name) {}

    Call &i32(int32_t value)
    {
        args.i32(value);
        items_.push_back({true, uint32_t(value)});
        return *this;
    }
    Call &f64(uint64_t bits)
    {
        args.bits64(bits);
        items_.push_back({false, bits});
        return *this;
    }

    std::string describe() const
    {
        std::string text = std::string(name) + "(";
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i)
                text += ", ";
            text += items_[i].first ? describe_int(int32_t(items_[i].second)) : describe_real(items_[i].second);
        }
        return text + ")";
    }

    const char *name;
    host::Args args;

  private:
    std::vector<std::pair<bool, uint64_t>> items_; // is a 32-bit integer, bits
};

// ---------------------------------------------------------------------------
// Calling and comparing

// A floating-point setting of the calling thread, made after the load.
struct Setting {
    const char *name;
    std::optional<uint16_t> control_word; // nothing: as the DLL's start-up left it
};

void PrintTo(const Setting &s, std::ostream *out)
{
    *out << s.name;
}

const Setting settings[] = {
    {"Precision53AsLoaded", std::nullopt},
    {"Precision64", uint16_t(0x037F)},
    {"Precision24", uint16_t(0x007F)},
};

// How much of a real result is fixed.
enum class Match {
    Bits,      // all 64 bits
    NaNOrBits, // a NaN where the model gives one, whatever its bits; otherwise all 64 bits
};

struct Tally {
    uint64_t calls = 0;
    uint64_t not_ready_calls = 0;
    uint64_t mismatches = 0;
    uint64_t moves = 0; // CorvaneRecalc: counted steps, as the model counts them
};

// One library loaded into one emulated thread, with its model beside it.
class LibraryAndModel
{
  public:
    LibraryAndModel(const LibraryNames &names, const Setting &setting)
        : lib(names), draw(seed(), std::string(names.file) + "/" + setting.name), setting_(setting)
    {
        lib.machine.set_instruction_budget(instruction_budget);
        if (setting.control_word) {
            lib.machine.set_x87_control_word(*setting.control_word);
            EXPECT_EQ(lib.machine.x87_control_word(), *setting.control_word);
        }
    }

    ~LibraryAndModel()
    {
        uint64_t mismatches = 0;
        for (const auto &[name, tally] : tallies_) {
            std::printf(
                "[ differential ] %s %s: %-16s %10" PRIu64 " calls (%" PRIu64 " before Init), %" PRIu64 " mismatches",
                lib.names.file, setting_.name, name.c_str(), tally.calls, tally.not_ready_calls, tally.mismatches);
            if (tally.moves)
                std::printf(", %" PRIu64 " steps counted", tally.moves);
            std::printf("\n");
            mismatches += tally.mismatches;
        }
        EXPECT_EQ(mismatches, 0u) << reproduction();
    }

    void init()
    {
        const host::CallResult r = lib.call(lib.names.init, {}, Returns::Int);
        EXPECT_EQ(r.value(), model.init());
        EXPECT_EQ(r.bytes_removed, 0u);
        EXPECT_TRUE(r.floating_point_state_kept());
    }

    void expect_int(const Call &call, int32_t expected, uint32_t argument_bytes)
    {
        std::optional<host::CallResult> r = run(call, Returns::Int);
        if (!r)
            return;
        if (r->value() != expected || !sound(*r, argument_bytes))
            fail(call, describe_int(expected), describe_int(r->value()), *r, argument_bytes);
    }

    void expect_real(const Call &call, double expected, Match match, uint32_t argument_bytes)
    {
        std::optional<host::CallResult> r = run(call, Returns::Double);
        if (!r)
            return;
        const bool nan_will_do = match == Match::NaNOrBits && std::isnan(expected);
        const bool same = nan_will_do ? std::isnan(from_bits(r->st0_bits)) : r->st0_bits == bits_of(expected);
        if (!same || !sound(*r, argument_bytes))
            fail(call, describe_real(bits_of(expected)) + (nan_will_do ? " or any NaN" : ""),
                 describe_real(r->st0_bits), *r, argument_bytes);
    }

    void count_moves(const char *name, uint64_t moves) { tallies_[name].moves += moves; }

    Loaded lib;
    model::Library model;
    Draw draw;

  private:
    static bool sound(const host::CallResult &r, uint32_t argument_bytes)
    {
        return r.bytes_removed == argument_bytes && r.floating_point_state_kept();
    }

    std::optional<host::CallResult> run(const Call &call, Returns returns)
    {
        Tally &tally = tallies_[call.name];
        ++tally.calls;
        if (!model.ready())
            ++tally.not_ready_calls;
        try {
            return lib.call(call.name, call.args, returns);
        } catch (const host::CallError &error) {
            report(call, std::string("the call did not return: ") + error.what());
            return std::nullopt;
        }
    }

    void fail(const Call &call, const std::string &expected, const std::string &actual, const host::CallResult &r,
              uint32_t argument_bytes)
    {
        std::string text = "expected " + expected + "\n  actual   " + actual;
        if (r.bytes_removed != argument_bytes)
            text += "\n  removed " + std::to_string(r.bytes_removed) + " bytes of arguments, not " +
                    std::to_string(argument_bytes);
        if (r.control_word_after != r.control_word_before)
            text += "\n  x87 control word " + hex(r.control_word_before, 4) + " became " + hex(r.control_word_after, 4);
        if (r.mxcsr_control_after != r.mxcsr_control_before)
            text += "\n  MXCSR controls " + hex(r.mxcsr_control_before, 8) + " became " + hex(r.mxcsr_control_after, 8);
        if (r.x87_depth_change)
            text += "\n  x87 stack depth changed by " + std::to_string(r.x87_depth_change);
        report(call, text);
    }

    void report(const Call &call, const std::string &what)
    {
        Tally &tally = tallies_[call.name];
        ++tally.mismatches;
        if (++reported_ > reported_failures)
            return;
        ADD_FAILURE() << call.describe() << (model.ready() ? "" : " before Init") << ", " << setting_.name << ", call "
                      << tally.calls << " of " << call.name << ":\n  " << what << "\n  " << reproduction();
    }

    // The same calls come again from the same seed and the same number of
    // calls, also when the test runs alone.
    static std::string reproduction()
    {
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        return "again with: TARNEX_DIFFERENTIAL_SEED=" + hex(seed(), 1) +
               " TARNEX_DIFFERENTIAL_CALLS=" + std::to_string(calls_per_export()) +
               " differential_test --gtest_filter=" + test->test_suite_name() + "." + test->name();
    }

    const Setting &setting_;
    std::map<std::string, Tally> tallies_;
    uint64_t reported_ = 0;
};

// The calls each test makes before the Init export, out of calls_per_export().
uint64_t not_ready_share(uint64_t calls)
{
    return calls / 8;
}

class Differential : public testing::TestWithParam<Setting>
{
};

// ---------------------------------------------------------------------------
// serrick

struct StepArgs {
    int32_t direction;
    double upper, lower, level, step;
};

Call step_call(const StepArgs &a)
{
    return std::move(Call("CorvaneRecalc")
                         .i32(a.direction)
                         .f64(bits_of(a.upper))
                         .f64(bits_of(a.lower))
                         .f64(bits_of(a.level))
                         .f64(bits_of(a.step)));
}

int32_t any_direction(Draw &d)
{
    const uint64_t kind = d.below(100);
    return kind < 45 ? 1 : kind < 90 ? -1 : d.integer();
}

// Anything at all, whatever it would cost to count.
StepArgs any_step_args(Draw &d)
{
    return {any_direction(d), from_bits(d.real()), from_bits(d.real()), from_bits(d.real()), from_bits(d.real())};
}

// The working value after the given number of moves, as the count makes
// them: a bound placed there is one that a move lands on exactly.
double after_moves(double level, double step, uint64_t moves)
{
    for (uint64_t i = 0; i < moves; ++i)
        level += step;
    return level;
}

double bound_from(Draw &d, double level, double step)
{
    const uint64_t kind = d.below(100);
    const uint64_t moves = d.below(d.percent(40) ? 20 : 2500);
    if (kind < 40)
        return after_moves(level, step, moves);
    if (kind < 80)
        return level + step * (double(moves) + d.unit());
    if (kind < 90)
        return from_bits(d.special_real());
    return from_bits(d.real());
}

// A level and bounds a modest number of steps apart, with steps of every
// scale from subnormal to huge, bounds that moves land on exactly or pass,
// on either side of the level, and now and then a special bound.
StepArgs counting_step_args(Draw &d)
{
    double step = 0;
    switch (d.below(6)) {
    case 0: {
        const int e = d.exponent(-1074, 1023);
        step = std::ldexp(d.significand(), e);
        break;
    }
    case 1:
        step = std::ldexp(0.1, d.exponent(-100, 100));
        break;
    case 2:
        step = std::ldexp(1.0, d.exponent(-1074, 1023));
        break;
    case 3:
        step = double(1 + d.below(100));
        break;
    case 4:
        step = from_bits(1 + d.below(1000)); // a few subnormal units
        break;
    case 5:
        step = from_bits(d.ordinary_real());
        break;
    }
    step = std::fabs(step);
    // Up to levels where one step is near the last place of the level.
    static const double level_scales[] = {0.0, 1.0, 100.0, 3000.0, 0x1p20, 0x1p40, 0x1p51, 0x1p52, 0x1p53};
    const double scale = level_scales[d.below(std::size(level_scales))];
    double level = step * (2 * d.unit() - 1) * scale;
    if (d.percent(10))
        level = d.percent(50) ? 0.0 : -0.0;

    const int32_t direction = any_direction(d);
    const double upper = bound_from(d, level, step);
    const double lower = bound_from(d, level, -step);
    StepArgs a{direction, upper, lower, level, step};
    if (d.percent(15))
        std::swap(a.upper, a.lower);
    if (d.percent(10)) // beyond a bound: the count runs through the other one or turns
        a.level = d.percent(50) ? after_moves(a.upper, step, d.below(100)) : after_moves(a.lower, -step, d.below(100));
    return a;
}

// The arguments with a new level, step and bounds: a step too small for the
// level to notice. Only the direction is kept.
StepArgs with_too_small_a_step(Draw &d, StepArgs a)
{
    const int level_exponent = d.exponent(-1000, 1000);
    a.level = d.signed_real(level_exponent);
    const int step_exponent = -54 - int(d.below(20));
    a.step = std::fabs(a.level) * std::ldexp(d.significand(), step_exponent);
    const double above = std::fabs(a.level) * d.unit();
    a.upper = a.level + above * (d.percent(50) ? 1 : -1);
    const double below = std::fabs(a.level) * d.unit();
    a.lower = a.level - below * (d.percent(50) ? 1 : -1);
    return a;
}

// Arguments on which the plain loop would never end.
StepArgs stalling_step_args(Draw &d)
{
    StepArgs a = any_step_args(d);
    switch (d.below(6)) {
    case 0: // a step that goes nowhere or backwards
        a.step = from_bits(d.percent(50) ? d.special_real() : d.bits() | 0x8000000000000000);
        break;
    case 1: // a NaN step
        a.step = from_bits(0x7FF0000000000000 | d.bits() | 1);
        break;
    case 2: // an infinite or NaN level
        a.level = from_bits(d.percent(70) ? (d.percent(50) ? 0xFFF0000000000000 : 0x7FF0000000000000)
                                          : 0x7FF0000000000001 | d.bits());
        a.step = from_bits(d.percent(50) ? d.ordinary_real() & 0x7FFFFFFFFFFFFFFF : d.real());
        break;
    case 3:
        a = with_too_small_a_step(d, a);
        break;
    case 4: { // an endless bound
        const int step_exponent = d.exponent(-10, 1023);
        a.step = std::ldexp(d.significand(), step_exponent);
        a.level = from_bits(d.real());
        a.upper = std::numeric_limits<double>::infinity();
        a.lower = -std::numeric_limits<double>::infinity();
        break;
    }
    case 5: // a zero step of either sign
        a.step = d.percent(50) ? 0.0 : -0.0;
        a.level = from_bits(d.percent(50) ? d.ordinary_real() : d.real());
        break;
    }
    return a;
}

// Draws until the model can count the arguments within max_moves.
std::pair<StepArgs, model::StepCount> countable_step_args(Draw &d)
{
    for (;;) {
        const uint64_t kind = d.below(100);
        const StepArgs a = kind < 65 ? counting_step_args(d) : kind < 85 ? stalling_step_args(d) : any_step_args(d);
        if (const std::optional<model::StepCount> count =
                model::step_count_within(a.direction, a.upper, a.lower, a.level, a.step, max_moves))
            return {a, *count};
    }
}

Call direction_call(Draw &d, int32_t &expected)
{
    const int32_t value = d.percent(30) ? 0 : d.integer();
    const int32_t fallback = d.integer();
    expected = model::direction(value, fallback);
    return std::move(Call("CorvaneDirection").i32(value).i32(fallback));
}

TEST_P(Differential, Serrick)
{
    LibraryAndModel both(serrick, GetParam());
    const uint64_t calls = calls_per_export();
    for (uint64_t i = 0; i < calls; ++i) {
        if (i == not_ready_share(calls))
            both.init();
        if (!both.model.ready()) {
            // Anything at all: the gate comes before any look at the arguments,
            // so no count starts, however long it would be.
            const StepArgs a = any_step_args(both.draw);
            both.expect_int(step_call(a), both.model.gated([] { return 0; }), 36);
        } else {
            const std::pair<StepArgs, model::StepCount> drawn = countable_step_args(both.draw);
            both.expect_int(step_call(drawn.first), both.model.gated([&] { return drawn.second.count; }), 36);
            both.count_moves("CorvaneRecalc", drawn.second.moves);
        }
        int32_t direction = 0;
        const Call call = direction_call(both.draw, direction);
        both.expect_int(call, direction, 8); // never gated
    }
}

// ---------------------------------------------------------------------------
// pexmoor

TEST_P(Differential, Pexmoor)
{
    LibraryAndModel both(pexmoor, GetParam());
    Draw &d = both.draw;
    const uint64_t calls = calls_per_export();
    for (uint64_t i = 0; i < calls; ++i) {
        if (i == not_ready_share(calls))
            both.init();
        const int32_t a = d.integer();
        const uint64_t kind = d.below(100);
        const int32_t b = kind < 20 ? a : kind < 35 ? int32_t(uint32_t(a) - uint32_t(d.below(21)) + 10) : d.integer();
        // A third of the calls on ordinary reals, where the order of the
        // operations decides the last bits.
        const bool ordinary = d.percent(30);
        const double c = from_bits(ordinary ? d.ordinary_real() : d.real());
        const double dd = from_bits(ordinary ? d.ordinary_real() : d.real());
        // Where two different NaNs meet in one operation, which one comes
        // out is not fixed (and the emulator picks differently from the
        // hardware the model runs on): only the NaN is.
        const bool nans_meet = std::isnan(c) && (std::isnan(dd) || (std::isinf(dd) && a == b));
        both.expect_real(Call("getQ").i32(a).i32(b).f64(bits_of(c)).f64(bits_of(dd)),
                         both.model.gated([&] { return model::q_value(a, b, c, dd); }),
                         nans_meet ? Match::NaNOrBits : Match::Bits, 24);
    }
}

// ---------------------------------------------------------------------------
// vantrel

// Two operands whose product or quotient lands near the ends of the binary64
// range, where a wider exponent or a second rounding would show.
std::pair<double, double> near_range_end(Draw &d, bool quotient)
{
    const int target = d.percent(60) ? d.exponent(-1080, -1015) : d.exponent(1015, 1025);
    const int first = d.exponent(-500, 500);
    const int second = quotient ? first - target : target - first;
    const double first_operand = d.signed_real(first);
    const double second_operand = d.signed_real(second);
    return {first_operand, second_operand};
}

// The two operands an export reads: mostly anything, now and then a pair
// made to meet the ends of the range.
std::pair<double, double> operands(Draw &d, bool quotient)
{
    if (d.percent(20))
        return near_range_end(d, quotient);
    return {from_bits(d.real()), from_bits(d.real())};
}

// The vantrel exports that read two reals of their four arguments, and where
// those two are. The model takes them in the order of the argument list.
struct TwoOperandExport {
    const char *name;
    bool quotient;   // the first operand is divided by the second; otherwise multiplied
    int first_slot;  // argument 0..3 that takes the first operand
    int second_slot; // and the second
    double (*model)(double, double);
};

const TwoOperandExport two_operand_exports[] = {
    {"getdNChan", true, 2, 3, model::dnchan},       {"getdRnQ", true, 2, 1, model::drnq},
    {"getdDRnQ", true, 3, 1, model::ddrnq},         {"getdRnQMax", false, 1, 3, model::drnq_max},
    {"getdDRnQMax", false, 1, 3, model::ddrnq_max},
};

TEST_P(Differential, Vantrel)
{
    LibraryAndModel both(vantrel, GetParam());
    Draw &d = both.draw;
    const uint64_t calls = calls_per_export();
    // Which NaN a result is, is not fixed: only that it is one.
    constexpr Match match = Match::NaNOrBits;
    for (uint64_t i = 0; i < calls; ++i) {
        if (i == not_ready_share(calls))
            both.init();
        for (const TwoOperandExport &e : two_operand_exports) {
            const std::pair<double, double> operand = operands(d, e.quotient);
            uint64_t slot[4];
            for (int s = 0; s < 4; ++s) // the slots it does not read: anything
                slot[s] = s == e.first_slot    ? bits_of(operand.first)
                          : s == e.second_slot ? bits_of(operand.second)
                                               : d.real();
            const int earlier = std::min(e.first_slot, e.second_slot);
            const int later = std::max(e.first_slot, e.second_slot);
            both.expect_real(
                Call(e.name).f64(slot[0]).f64(slot[1]).f64(slot[2]).f64(slot[3]),
                both.model.gated([&] { return e.model(from_bits(slot[earlier]), from_bits(slot[later])); }), match, 32);
        }
        int32_t divisor = d.integer();
        double dividend = from_bits(d.real());
        if (d.percent(20)) { // an intermediate quotient near the ends of the range
            divisor = int32_t(d.below(64)) + 1;
            const int target = d.percent(60) ? d.exponent(-1080, -1015) : d.exponent(1015, 1025);
            dividend = d.signed_real(target) * divisor;
        }
        const uint64_t first = d.real(); // the two it does not read
        const uint64_t second = d.real();
        both.expect_real(Call("getdQN").f64(first).f64(second).i32(divisor).f64(bits_of(dividend)),
                         both.model.gated([&] { return model::dqn(divisor, dividend); }), match, 28);
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, Differential, testing::ValuesIn(settings),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The draws themselves: the first three of one seed, as bits. Another
// compiler or standard library that drew differently would test other
// arguments than the seed names, and a failure it printed would not reproduce
// elsewhere.

struct KnownDraws {
    const char *what;
    uint64_t (*draw)(Draw &);
    uint64_t expected[3];
};

void PrintTo(const KnownDraws &k, std::ostream *out)
{
    *out << k.what;
}

class DrawStream : public testing::TestWithParam<KnownDraws>
{
};

TEST_P(DrawStream, GivesTheSameFirstDrawsEverywhere)
{
    const KnownDraws &k = GetParam();
    Draw d(default_seed, k.what);
    for (uint64_t expected : k.expected) {
        const uint64_t drawn = k.draw(d);
        EXPECT_EQ(drawn, expected) << hex(drawn, 16) << " against " << hex(expected, 16);
    }
}

const KnownDraws known_draws[] = {
    {"bits", [](Draw &d) { return d.bits(); }, {0x2C6DC0DCC1BE6051, 0x53A3CBC9DA79E570, 0x68F3CBC6F66C22A0}},
    {"real", [](Draw &d) { return d.real(); }, {0x0010000000000000, 0x80009463112B533D, 0x3DA61EDAC680C348}},
    {"special real",
     [](Draw &d) { return d.special_real(); },
     {0x3FB999999999999A, 0x0E80000000000001, 0xF5C0000000000001}},
    {"any NaN", [](Draw &d) { return d.any_nan(); }, {0xFFF3E587F2119F96, 0xFFF1E083C453FCDE, 0x7FF6568BAB82267E}},
    {"ordinary real",
     [](Draw &d) { return d.ordinary_real(); },
     {0xBE95B255A151F9C2, 0x3F00295A3A9777D4, 0xBEB692A76FD38E34}},
    {"extreme real",
     [](Draw &d) { return d.extreme_real(); },
     {0xFF995B61FE635A88, 0x0000001F7F5E35FA, 0xFF0416515B56AF90}},
    {"integer",
     [](Draw &d) { return uint64_t(uint32_t(d.integer())); },
     {0x0000000027ABC158, 0x000000009DD14C68, 0x000000000000006A}},
    {"counting step",
     [](Draw &d) { return bits_of(counting_step_args(d).step); },
     {0x40825545586799AC, 0x476FC81C25AF34BE, 0x3A4999999999999A}},
    {"too small a step",
     [](Draw &d) { return bits_of(with_too_small_a_step(d, StepArgs{}).step); },
     {0x7263829E4ECBDF28, 0x1E281559ED535D35, 0x135EC4A2F255FA71}},
    {"quotient near the range end",
     [](Draw &d) { return bits_of(near_range_end(d, true).second); },
     {0x8000000000000000, 0x0EF539CBA946734E, 0x69B580E504DC6158}},
};

INSTANTIATE_TEST_SUITE_P(DefaultSeed, DrawStream, testing::ValuesIn(known_draws), row_name);

// ---------------------------------------------------------------------------
// The model itself, on values worked out by hand: a model that shared a
// mistake with the DLLs would hide it.

struct Known {
    const char *what;
    double computed;
    double expected;
};

void PrintTo(const Known &k, std::ostream *out)
{
    *out << k.what;
}

class ReferenceModel : public testing::TestWithParam<Known>
{
};

TEST_P(ReferenceModel, GivesTheValueWorkedOutByHand)
{
    EXPECT_EQ(bits_of(GetParam().computed), bits_of(GetParam().expected))
        << exact(GetParam().computed) << " against " << exact(GetParam().expected);
}

constexpr double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, ReferenceModel,
    testing::Values(Known{"q: t formed first", model::q_value(1, 0, 1.0, 0.1), 25.0},
                    Known{"q: quarter of c over d first", model::q_value(1, 0, 0.3, 1.5), 0.009999999999999998},
                    Known{"q: wrapped difference", model::q_value(2147483647, -2147483648, 1.0, 1.0), 0.25},
                    Known{"q: negative k", model::q_value(3, 7, 2.0, 0.5), 1.0},
                    Known{"q: a equal to b", model::q_value(5, 5, 2.0, 0.5), inf},
                    Known{"q: zero c", model::q_value(3, 7, -0.0, 0.5), 0.0},
                    Known{"q: binary64 per operation", model::q_value(2, 0, 1.0e308, 1.0e308), 0.0},
                    Known{"reciprocal: two roundings", model::dqn(49, 1.0), 49.00000000000001},
                    Known{"reciprocal: below", model::dqn(11, 0.1), 109.99999999999999},
                    Known{"reciprocal: subnormal tie", model::dqn(2, from_bits(0x0008000000000001)), inf},
                    Known{"reciprocal: zero divisor", model::dqn(0, -2.0), -0.0},
                    Known{"product: 4 first", model::drnq_max(from_bits(3), 0.5), from_bits(6)},
                    Known{"product: tie to even", model::ddrnq_max(from_bits(3), 0.5), from_bits(2)},
                    Known{"product: 4 times overflows", model::drnq_max(1e308, 0.25), inf},
                    Known{"quotient: subnormal tie", model::dnchan(from_bits(1), 2.0), 0.0},
                    Known{"quotient: dividend after divisor", model::drnq(3.0, 1.0), 1.0 / 3.0},
                    Known{"quotient: fourth over second", model::ddrnq(-0.0, 5.0), -inf}),
    row_name);

TEST(ReferenceModelNaN, KeepsTheSignAndPayloadOfAQNaN)
{
    const double negative_payload = from_bits(0xFFF800000000BEEF);
    EXPECT_EQ(bits_of(model::q_value(7, 3, negative_payload, 0.5)), 0xFFF800000000BEEFu);
    EXPECT_EQ(bits_of(model::q_value(7, 3, 2.0, from_bits(0xFFF0000000000001))), 0xFFF8000000000001u)
        << "signalling: made quiet, nothing else";
    EXPECT_EQ(bits_of(model::q_value(7, 3, 0.0, 0.0)), 0xFFF8000000000000u) << "the x86 default NaN";
}

struct KnownCount {
    int32_t direction;
    double upper, lower, level, step;
    int32_t expected;
};

void PrintTo(const KnownCount &c, std::ostream *out)
{
    *out << "(" << c.direction << ", " << exact(c.upper) << ", " << exact(c.lower) << ", " << exact(c.level) << ", "
         << exact(c.step) << ") -> " << c.expected;
}

class ReferenceModelCount : public testing::TestWithParam<KnownCount>
{
};

TEST_P(ReferenceModelCount, CountsAsWorkedOutByHand)
{
    const KnownCount &c = GetParam();
    EXPECT_EQ(model::step_count(c.direction, c.upper, c.lower, c.level, c.step), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, ReferenceModelCount,
                         testing::Values(KnownCount{1, 10, 0, 5, 1, 4}, KnownCount{-1, 10, 0, 5, 1, -4},
                                         KnownCount{1, 10, 0, 9.5, 1, -9}, KnownCount{-1, 10, 0, 0.5, 1, 9},
                                         KnownCount{1, 1, 0, 0, 0.1, 10}, KnownCount{-1, 1, 0, 1, 0.1, -10},
                                         KnownCount{-1, 10, std::nan(""), 5, 1, 4}, KnownCount{-1, 10, -0.0, 1, 1, 8},
                                         KnownCount{1, inf, 0, 0, 1e308, 1}, KnownCount{2, 10, 0, 5, 1, 0},
                                         KnownCount{1, 10, 0, 5, 0, 0}, KnownCount{-1, 10, 0, 5, -1, 0},
                                         KnownCount{1, 10, 0, -inf, 1, 0}, KnownCount{-1, 10, 0, inf, 1, 0},
                                         KnownCount{1, 2e16, 0, 1e16, 0.5, 0},
                                         KnownCount{1, 10, 0, 5, std::nan(""), 0}));

TEST(ReferenceModelCountLimit, GivesUpPastTheMovesAllowed)
{
    EXPECT_FALSE(model::step_count_within(1, 3e9, 0, 0, 1, 1000).has_value());
    const std::optional<model::StepCount> count = model::step_count_within(-1, 10, 0, 5, 1, 4);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->count, -4);
    EXPECT_EQ(count->moves, 4u);
}

} // namespace
