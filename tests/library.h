// What the tests share: where the built DLLs are, the names every library
// carries, a machine with one DLL loaded, serrick's sample count, and
// binary64 bit patterns.
#pragma once

#include "machine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace tarnex_test
{

inline std::string dll_path(std::string_view file_name)
{
    return std::string(TARNEX_DLL_DIR) + "/" + std::string(file_name);
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min(); // 2^-1074

inline uint64_t bits_of(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double from_bits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A binary64 as text that reads back to the same bits: %.17g, and for a NaN
// its bits, which carry the sign and payload that "nan" leaves out.
inline std::string exact(double value)
{
    char text[32];
    if (std::isnan(value))
        std::snprintf(text, sizeof text, "NaN 0x%016" PRIX64, bits_of(value));
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A GoogleTest name from the words that say what a table row is: letters
// and digits stay, and each run of anything else between them becomes one
// '_'.
inline std::string test_name(std::string_view what)
{
    std::string name;
    bool gap = false;
    for (char c : what) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            gap = true;
            continue;
        }
        if (gap && !name.empty())
            name += '_';
        gap = false;
        name += c;
    }
    return name;
}

// The name generator for tables whose rows say what they are in `what`.
inline const auto row_name = [](const auto &info) { return test_name(info.param.what); };

// Names of the frame that every library carries.
struct LibraryNames {
    const char *file;        // "serrick.dll"
    const char *init;        // Init export
    const char *constructor; // decorated names of the sample exports
    const char *assignment;
    const char *function;
    const char *variable;
};

inline const LibraryNames serrick{"serrick.dll",         "CorvaneInit",
                                  "??0CSerrick@@QAE@XZ", "??4CSerrick@@QAEAAV0@ABV0@@Z",
                                  "?fnSerrick@@YAHXZ",   "?nSerrick@@3HA"};
inline const LibraryNames pexmoor{"pexmoor.dll",         "pexmoorInit",
                                  "??0CPexmoor@@QAE@XZ", "??4CPexmoor@@QAEAAV0@ABV0@@Z",
                                  "?fnPexmoor@@YAHXZ",   "?nPexmoor@@3HA"};
inline const LibraryNames vantrel{"vantrel.dll",         "vantrelInit",
                                  "??0CVantrel@@QAE@XZ", "??4CVantrel@@QAEAAV0@ABV0@@Z",
                                  "?fnVantrel@@YAHXZ",   "?nVantrel@@3HA"};

// One emulated process with one library loaded (and more on request).
class Loaded
{
  public:
    explicit Loaded(const LibraryNames &names, const host::MachineOptions &options = {})
        : names(names), machine(options), module(machine.load(dll_path(names.file)))
    {
    }

    // Calculation and Init exports are stdcall.
    host::CallResult call(std::string_view export_name, const host::Args &args, host::Returns returns)
    {
        return machine.call(module.require(export_name), host::Convention::Stdcall, args, returns);
    }
    int32_t call_int(std::string_view export_name, const host::Args &args = {})
    {
        return call(export_name, args, host::Returns::Int).value();
    }
    int32_t init() { return call_int(names.init); }

    // Unloads and loads the same file again.
    void reload()
    {
        machine.unload(module);
        module = machine.load(dll_path(names.file));
    }

    const LibraryNames &names;
    host::Machine machine;
    host::Module module;
};

// CorvaneRecalc's arguments for a count of 4 steps, which serrick answers
// once its Init export has run (0 before).
inline const host::Args sample_count = host::Args().i32(1).f64(10).f64(0).f64(5).f64(1);

// Runs serrick's Init in `module`, then checks that CorvaneRecalc answers
// the sample count, as serrick.dll soundly loaded does.
inline void expect_answers_sample(host::Machine &machine, const host::Module &module)
{
    machine.call(module, serrick.init, host::Convention::Stdcall, {}, host::Returns::Int);
    EXPECT_EQ(
        machine.call(module, "CorvaneRecalc", host::Convention::Stdcall, sample_count, host::Returns::Int).value(), 4);
}

// A test suite whose cases share one process with the library loaded and
// its Init export called.
template <const LibraryNames &names> class ReadyLibrary : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lib = new Loaded(names);
        lib->init();
    }
    static void TearDownTestSuite()
    {
        delete lib;
        lib = nullptr;
    }
    static inline Loaded *lib = nullptr;
};

} // namespace tarnex_test
