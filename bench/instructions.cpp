// Counts the instructions that each calculation export of the built DLLs
// executes on the emulated CPU: per call before and after the library's Init
// export, and per counted step of CorvaneRecalc. The counts depend only on
// the bytes of the DLLs, so they compare builds exactly where timings cannot.
#include "machine.h"
#include "table.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// One measured export: its name, how its result comes back, the arguments for both the not-ready
// and the ready call, and a note appended to the unit of the ready row only.
struct Export {
    const char *name;
    host::Returns returns;
    host::Args args; // ordinary arguments: finite, non-zero, the common path
    const char *note = "";
};

// One DLL, looked for under the chosen directory, with the name of its Init export and the exports
// measured, in the order their rows are printed.
struct Library {
    const char *file;
    const char *init;
    std::vector<Export> exports;
};

std::vector<Library> libraries()
{
    using host::Args;
    using host::Returns;
    // The CorvaneRecalc arguments follow the order recalc builds: direction, upper bound, lower
    // bound, origin, step.
    return {
        {"serrick.dll",
         "CorvaneInit",
         {{"CorvaneRecalc", Returns::Int, Args().i32(1).f64(10.0).f64(0.0).f64(5.0).f64(1.0),
           " (1, 10, 0, 5, 1: count 4)"},
          {"CorvaneDirection", Returns::Int, Args().i32(-7).i32(1)}}},
        {"pexmoor.dll", "pexmoorInit", {{"getQ", Returns::Double, Args().i32(7).i32(3).f64(2.0).f64(0.5)}}},
        {"vantrel.dll",
         "vantrelInit",
         {{"getdQN", Returns::Double, Args().f64(0).f64(0).i32(49).f64(1.0)},
          {"getdNChan", Returns::Double, Args().f64(0).f64(0).f64(7.0).f64(2.0)},
          {"getdRnQ", Returns::Double, Args().f64(0).f64(2.0).f64(7.0).f64(0)},
          {"getdDRnQ", Returns::Double, Args().f64(0).f64(2.0).f64(0).f64(7.0)},
          {"getdRnQMax", Returns::Double, Args().f64(0).f64(2.5).f64(0).f64(3.0)},
          {"getdDRnQMax", Returns::Double, Args().f64(0).f64(2.5).f64(0).f64(3.0)}}},
    };
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

// Owns one emulated machine and one module loaded into it; machine_ is declared before module_, so
// it is built first, as the constructor's use of machine_.load needs.
class Counter
{
  public:
    explicit Counter(const std::string &path) : module_(machine_.load(path)) {}

    host::CallResult call(const char *name, const host::Args &args, host::Returns returns)
    {
        // Every export is called as stdcall, so the callee must remove exactly the argument bytes;
        // a mismatch or a changed floating-point state throws, which ends the whole program
        // through main's catch.
        const host::CallResult r = machine_.call(module_.require(name), host::Convention::Stdcall, args, returns);
        if (r.bytes_removed != args.bytes().size() || !r.floating_point_state_kept())
            throw std::runtime_error(std::string(name) + " did not return as its convention requires");
        return r;
    }

    // Counting by 1 from `origin` toward a bound one step beyond `steps`
    // moves, upward or downward (whole numbers, exact up to 2^53).
    uint64_t recalc(int32_t direction, double origin, int32_t steps)
    {
        // Upward from 0 with 1000 steps: far is 1001, so the bounds are 1001 and -1 and the
        // expected count is 1000. Downward from -2^52: far is -2^52 - 1001, the upper bound is
        // -2^52 + 1, and the expected count is -1000.
        const double far = origin + direction * (steps + 1.0);
        const host::CallResult r = call("CorvaneRecalc",
                                        host::Args()
                                            .i32(direction)
                                            .f64(direction == 1 ? far : origin + 1.0)
                                            .f64(direction == 1 ? origin - 1.0 : far)
                                            .f64(origin)
                                            .f64(1.0),
                                        host::Returns::Int);
        // The count is signed: a downward run must return minus the steps.
        if (r.value() != direction * steps)
            throw std::runtime_error("CorvaneRecalc counted " + std::to_string(r.value()) + ", not " +
                                     std::to_string(direction * steps));
        // Only the instructions of this call are returned; the result has been checked above.
        return r.instructions;
    }

  private:
    host::Machine machine_;
    host::Module module_;
};

void usage()
{
    std::fprintf(stderr, "usage: bench-instructions [--dlls DIR] [--no-header]\n"
                         "  DIR: where serrick.dll, pexmoor.dll and vantrel.dll are (default: this build's)\n");
}

} // namespace

int main(int argc, char **argv)
{
    // A compile-time default, replaced by --dlls.
    std::string dir = TARNEX_DLL_DIR;
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        // A --dlls with no value after it falls through to usage and exit status 2, as does any
        // unknown argument.
        if (std::strcmp(argv[i], "--dlls") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--no-header") == 0)
            header = false;
        else
            return usage(), 2;
    }

    if (header) {
        table_header();
    }
    // Any failure prints its message and returns 1; rows already printed stay on stdout.
    try {
        for (const Library &library : libraries()) {
            // A fresh machine per library, so its ready flag is still 0 for the first calls.
            Counter counter(dir + "/" + library.file);
            std::vector<uint64_t> not_ready;
            for (const Export &e : library.exports)
                not_ready.push_back(counter.call(e.name, e.args, e.returns).instructions);
            // Init takes no arguments; from here on the same calls take the ready path.
            counter.call(library.init, {}, host::Returns::Int);
            for (size_t i = 0; i < library.exports.size(); ++i) {
                const Export &e = library.exports[i];
                const host::CallResult r = counter.call(e.name, e.args, e.returns);
                // Each export prints its ready row first and then its not-ready row, in the
                // library's order.
                table_row(library.file, std::string(e.name) + ", ready", number(r.instructions),
                          std::string("instructions per call") + e.note);
                table_row(library.file, std::string(e.name) + ", not ready", number(not_ready[i]),
                          "instructions per call");
            }
            // Only this library has the step loop to measure per step.
            if (std::strcmp(library.file, "serrick.dll") == 0) {
                // The difference between two counts leaves out what a call
                // spends outside the loop. Near 0 a step of 1 always moves
                // the working value; from 2^52 on it might not, and each pass
                // must also check that it did.
                constexpr int32_t n = 1000;
                for (const double origin : {0.0, 0x1p52})
                    for (const int32_t direction : {1, -1}) {
                        // From 2^52 the upward run starts at +2^52 and the downward run at -2^52,
                        // so both move away from 0.
                        const double from = direction * origin;
                        // For n = 1000 this gives (I(2000) - I(1000)) / 1000: the instructions
                        // that both calls share outside the loop cancel out.
                        const uint64_t once = counter.recalc(direction, from, n),
                                       twice = counter.recalc(direction, from, 2 * n);
                        char value[32];
                        std::snprintf(value, sizeof value, "%.2f", double(twice - once) / n);
                        table_row(library.file,
                                  std::string("CorvaneRecalc, per step ") + (direction == 1 ? "upward" : "downward") +
                                      (origin == 0      ? " from 0"
                                       : direction == 1 ? " from 2^52"
                                                        : " from -2^52"),
                                  value,
                                  "instructions per counted step, (I(" + number(2 * n) + ") - I(" + number(n) +
                                      ")) / " + number(n));
                    }
            }
        }
    } catch (const std::exception &e) {
        // Nothing after the failing call is printed, including the other libraries.
        std::fprintf(stderr, "bench-instructions: %s\n", e.what());
        return 1;
    }
    return 0;
}
