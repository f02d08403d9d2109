// Times the step counting loop, compiled natively from the library's own
// source, against the cheapest loop that could do its job: one dependent
// binary64 addition and one comparison per pass. Both run in the same
// process, interleaved, so that the ratio holds while the machine's speed
// drifts.
#include "step_count.h"
#include "table.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Read through volatile so that the compiler knows nothing of the operands
// and can neither fold a loop nor work out its trip count.
volatile double opaque_zero = 0.0;
volatile double opaque_one = 1.0;
volatile double sink;

// The floor: the addition chain is what every pass must wait for, and the
// comparison is what ends the loop. Without reassociation (no -ffast-math)
// the compiler can neither shorten the chain nor vectorise it.
__attribute__((noinline)) double bare_loop(double value, double step, double bound)
{
    do
        value += step;
    while (value < bound);
    return value;
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Timing {
    std::vector<double> ns_per_step;

    double min() const { return *std::min_element(ns_per_step.begin(), ns_per_step.end()); }
    double median() const { return median_of(ns_per_step); }
    // Each run against the bare run just before it: pairs taken close in
    // time share the machine's speed of the moment.
    double median_ratio_to(const Timing &base) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < ns_per_step.size(); ++i)
            ratios.push_back(ns_per_step[i] / base.ns_per_step[i]);
        return median_of(ratios);
    }
};

template <typename F> double seconds_of(F &&run)
{
    const auto begin = std::chrono::steady_clock::now();
    run();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - begin).count();
}

// Counting by 1 from `origin` toward a bound one step beyond `steps` moves.
// Near 0 every move changes the working value, and the loop is held to the
// goal below; from 2^52 on a step of 1 might not, so each pass also checks
// that it did, and no goal applies.
struct StepLoop {
    const char *measure;
    int32_t direction;
    double distance_from_0;
    Timing timing;
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "bench-step-loop: %s\n", what.c_str());
    std::exit(1);
}

// Each loop makes exactly `steps` counted passes and one final pass.
void time_once(int32_t steps, Timing &bare, std::vector<StepLoop> &loops)
{
    const double zero = opaque_zero, one = opaque_one;

    double reached = 0;
    bare.ns_per_step.push_back(seconds_of([&] { reached = bare_loop(zero, one, steps + one); }) * 1e9 / steps);
    sink = reached;
    if (reached != steps + 1.0)
        fail("the bare loop stopped at " + std::to_string(reached) + ", not " + std::to_string(steps + 1));

    for (StepLoop &loop : loops) {
        const double origin = loop.direction * loop.distance_from_0 * one;
        const double bound = origin + loop.direction * (steps + one);
        const double upper = loop.direction == 1 ? bound : origin + one;
        const double lower = loop.direction == 1 ? origin - one : bound;
        int32_t count = 0;
        loop.timing.ns_per_step.push_back(
            seconds_of([&] { count = count_steps(loop.direction, upper, lower, origin, one); }) * 1e9 / steps);
        if (count != loop.direction * steps)
            fail(std::string(loop.measure) + " counted " + std::to_string(count) + ", not " +
                 std::to_string(loop.direction * steps));
    }
}

void usage()
{
    std::fprintf(stderr, "usage: bench-step-loop [--steps N] [--repeats R] [--no-header]\n"
                         "  N: counted steps per timed run (default 200000000, at most 2147483646)\n"
                         "  R: timed runs of each loop, interleaved (default 9)\n");
}

std::string fixed(double x, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    long long steps = 200'000'000;
    int repeats = 9;
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--steps") == 0 && has_value)
            steps = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--repeats") == 0 && has_value)
            repeats = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--no-header") == 0)
            header = false;
        else
            return usage(), 2;
    }
    if (steps < 1 || steps > INT32_MAX - 1 || repeats < 1)
        return usage(), 2;

    const std::vector<StepLoop> loops = {{"step loop upward from 0", 1, 0, {}},
                                         {"step loop downward from 0", -1, 0, {}},
                                         {"step loop upward from 2^52", 1, 0x1p52, {}},
                                         {"step loop downward from -2^52", -1, 0x1p52, {}}};
    Timing bare;
    std::vector<StepLoop> timed = loops;
    // One untimed round first, so that the clock speed has settled.
    time_once(int32_t(std::min(steps, 50'000'000LL)), bare, timed);
    bare = Timing{};
    timed = loops;
    for (int r = 0; r < repeats; ++r)
        time_once(int32_t(steps), bare, timed);

    if (header) {
        table_header();
    }
    const std::string runs = std::to_string(repeats) + " runs of " + std::to_string(steps) + " steps";
    const auto timing_row = [&](const std::string &measure, const Timing &t, const char *per) {
        table_row("native", measure, fixed(t.median(), 3),
                  std::string("ns per ") + per + ", median of " + runs + " (min " + fixed(t.min(), 3) + ")");
    };
    timing_row("bare loop: 1 dependent add + 1 compare", bare, "pass");
    for (const StepLoop &loop : timed)
        timing_row(loop.measure, loop.timing, "counted step");
    for (const StepLoop &loop : timed)
        table_row("native", std::string(loop.measure) + " / bare", fixed(loop.timing.median_ratio_to(bare), 3),
                  "median of the runs' ratios (of minima " + fixed(loop.timing.min() / bare.min(), 3) + ")");
    table_row("native", "goal: step loop from 0 / bare", "at most 1.1",
              "the two ratios from 0 only; from 2^52 on, each pass also checks that the value moved");
    return 0;
}
