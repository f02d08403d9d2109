// A second, deliberately plain implementation of every calculation export,
// against which the shipped DLLs are compared. It shares no code with the
// libraries: each export is written out one operation at a time, in the
// order in which the export must carry them out, on native binary64
// arithmetic (x86-64 SSE rounds every operation to binary64), with no attempt
// at speed. Where the two disagree, one of them is wrong, and the model is
// the one that is easy to read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace tarnex_model
{

// The step count, including where counting has to stop on its own: a move
// that would not bring the working value strictly closer to its bound ends
// the count (a NaN is never progress), and the count saturates at the ends
// of the 32-bit range.
struct StepCount {
    int32_t count = 0;
    uint64_t moves = 0; // the moves made, i.e. the passes the loop runs
};

namespace detail
{

// True when the next move upward is made.
inline bool upward_test(double working, double upper, double step)
{
    const double sum = working + step;
    return !(sum >= upper); // below, or unordered
}

inline bool downward_test(double working, double lower, double step)
{
    const double difference = working - step;
    return difference > lower;
}

// Gives up (nothing) once more than max_moves moves would be needed.
inline std::optional<StepCount> count_up(double working, double upper, double step, uint64_t max_moves)
{
    StepCount result;
    while (upward_test(working, upper, step)) {
        const double moved = working + step;
        if (!(moved > working))
            break;
        if (result.count == std::numeric_limits<int32_t>::max())
            break;
        if (result.moves == max_moves)
            return std::nullopt;
        working = moved;
        ++result.count;
        ++result.moves;
    }
    return result;
}

inline std::optional<StepCount> count_down(double working, double lower, double step, uint64_t max_moves)
{
    StepCount result;
    while (downward_test(working, lower, step)) {
        const double moved = working - step;
        if (!(moved < working))
            break;
        if (result.count == std::numeric_limits<int32_t>::min())
            break;
        if (result.moves == max_moves)
            return std::nullopt;
        working = moved;
        --result.count;
        ++result.moves;
    }
    return result;
}

// The NaN an x86 CPU gives where an operation on operands that are not NaNs
// has no answer (0/0, inf/inf, 0*inf): negative and quiet, with no payload.
// Written out as bits because a compiler may work out 0.0 / 0.0 itself at
// compile time, and then picks a NaN of its own (clang the positive one).
constexpr uint64_t x86_default_nan_bits = 0xFFF8000000000000;

inline double x86_default_nan()
{
    double nan;
    std::memcpy(&nan, &x86_default_nan_bits, sizeof nan);
    return nan;
}

// One operation with x86's answer where it makes a new NaN. Where an operand
// is a NaN already, the operation's own result stands.
inline double x86_result(double result, double a, double b)
{
    if (std::isnan(result) && !std::isnan(a) && !std::isnan(b))
        return x86_default_nan();
    return result;
}

inline double divide(double a, double b)
{
    return x86_result(a / b, a, b);
}

inline double multiply(double a, double b)
{
    return x86_result(a * b, a, b);
}

} // namespace detail

// CorvaneRecalc once the library is ready, giving up (nothing) where the
// count would take more than max_moves moves: the emulated CPU is slow, and
// the caller wants to know the cost before it pays it.
inline std::optional<StepCount> step_count_within(int32_t direction, double upper, double lower, double level,
                                                  double step, uint64_t max_moves)
{
    if (direction == 1) {
        if (detail::upward_test(level, upper, step))
            return detail::count_up(level, upper, step, max_moves);
        if (detail::downward_test(level, lower, step))
            return detail::count_down(level, lower, step, max_moves);
        return StepCount{};
    }
    if (direction == -1) {
        if (detail::downward_test(level, lower, step))
            return detail::count_down(level, lower, step, max_moves);
        if (detail::upward_test(level, upper, step))
            return detail::count_up(level, upper, step, max_moves);
        return StepCount{};
    }
    return StepCount{};
}

inline int32_t step_count(int32_t direction, double upper, double lower, double level, double step)
{
    return step_count_within(direction, upper, lower, level, step, std::numeric_limits<uint64_t>::max())->count;
}

inline int32_t direction(int32_t value, int32_t fallback)
{
    if (value > 0)
        return 1;
    if (value < 0)
        return -1;
    return fallback;
}

inline double q_value(int32_t a, int32_t b, double c, double d)
{
    const int32_t difference = int32_t(uint32_t(a) - uint32_t(b)); // wraps
    const double k = difference;
    const double t = detail::divide(detail::multiply(k, d), c);
    const double x = detail::divide(detail::divide(detail::divide(c, 4.0), d), t);
    if (std::isnan(x))
        return x; // sign and payload kept
    return std::fabs(x);
}

// vantrel: each export's name, with the arguments it reads in the places
// they take in its argument list.
inline double dnchan(double third, double fourth)
{
    return detail::divide(third, fourth);
}

inline double drnq(double second, double third)
{
    return detail::divide(third, second);
}

inline double ddrnq(double second, double fourth)
{
    return detail::divide(fourth, second);
}

inline double drnq_max(double second, double fourth)
{
    const double scaled = detail::multiply(4.0, second);
    return detail::multiply(scaled, fourth);
}

inline double ddrnq_max(double second, double fourth)
{
    return detail::multiply(second, fourth);
}

inline double dqn(int32_t divisor, double dividend)
{
    const double quotient = detail::divide(dividend, double(divisor));
    return detail::divide(1.0, quotient);
}

// The ready flag of one library: what a gated export answers follows from
// it, and only the Init export sets it.
class Library
{
  public:
    int32_t init()
    {
        ready_ = true;
        return 1;
    }
    bool ready() const { return ready_; }

    // What a gated export answers: the computed value once ready, before
    // that all bits clear (0, or +0.0), without computing anything.
    template <class Compute> auto gated(Compute compute) const -> decltype(compute())
    {
        return ready_ ? compute() : decltype(compute()){};
    }

  private:
    bool ready_ = false;
};

} // namespace tarnex_model
