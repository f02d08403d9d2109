// The host layer itself: what it refuses to load, relocation, the
// instruction budget and calls it has no stand-in behaviour for.
#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace tarnex_test;
using host::Args;
using host::Convention;
using host::Returns;

namespace
{

std::vector<uint8_t> serrick_bytes()
{
    return host::PeImage::read_file(dll_path(serrick.file)).file();
}

uint32_t pe_offset(const std::vector<uint8_t> &file)
{
    return file[0x3C] | (file[0x3D] << 8);
}

void put16(std::vector<uint8_t> &file, uint32_t at, uint16_t value)
{
    file[at] = uint8_t(value);
    file[at + 1] = uint8_t(value >> 8);
}

void rename_import(std::vector<uint8_t> &file, const std::string &from, const std::string &to)
{
    const std::string needle = from + '\0';
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    ASSERT_NE(at, file.end());
    std::copy(to.begin(), to.end(), at);
}

struct Refusal {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *message;
};

void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.what;
}

class Refuses : public testing::TestWithParam<Refusal>
{
};

TEST_P(Refuses, WithAMessageAndNoCrash)
{
    std::vector<uint8_t> file = serrick_bytes();
    GetParam().damage(file);
    host::Machine machine;
    try {
        machine.load(host::PeImage::parse(file, "damaged.dll"));
        FAIL() << "loaded";
    } catch (const host::LoadError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("damaged.dll: ", 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refuses,
    testing::Values(Refusal{"empty", [](auto &f) { f.clear(); }, "not a PE file"},
                    Refusal{"text", [](auto &f) { f.assign(100, 'x'); }, "not a PE file"},
                    Refusal{"no signature", [](auto &f) { f[pe_offset(f)] = 'N'; }, "not a PE file"},
                    Refusal{"far header", [](auto &f) { put16(f, 0x3C, 0xFFF0); }, "truncated"},
                    Refusal{"x64", [](auto &f) { put16(f, pe_offset(f) + 4, 0x8664); },
                            "not an i386 image (machine 0x8664)"},
                    Refusal{"executable", [](auto &f) { f[pe_offset(f) + 23] &= ~0x20; }, "not a DLL"},
                    Refusal{"PE32+", [](auto &f) { put16(f, pe_offset(f) + 24, 0x20B); }, "not a PE32 optional header"},
                    Refusal{"cut", [](auto &f) { f.resize(0x600); }, "runs past the end of the file"},
                    Refusal{"no stand-in", [](auto &f) { rename_import(f, "Sleep", "Sleeq"); },
                            "no stand-in for the import KERNEL32.dll!Sleeq"}),
    [](const auto &info) {
        std::string name = info.param.what;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(Host, MissingFileIsALoadError)
{
    host::Machine machine;
    EXPECT_THROW(machine.load(dll_path("missing.dll")), host::LoadError);
}

// A second copy of one file cannot sit at its preferred base: it is
// relocated, and each copy keeps its own ready flag.
TEST(Host, RelocatesWhenThePreferredRangeIsTaken)
{
    host::Machine machine;
    host::Module &first = machine.load(dll_path(serrick.file));
    host::Module &second = machine.load(dll_path(serrick.file));
    EXPECT_EQ(first.base, first.image.image_base());
    EXPECT_NE(second.base, first.base);

    const Args args = Args().i32(1).f64(10).f64(0).f64(5).f64(1);
    machine.call(second.require("CorvaneInit"), Convention::Stdcall, {}, Returns::Int);
    EXPECT_EQ(machine.call(first.require("CorvaneRecalc"), Convention::Stdcall, args, Returns::Int).value(), 0);
    EXPECT_EQ(machine.call(second.require("CorvaneRecalc"), Convention::Stdcall, args, Returns::Int).value(), 4);
}

TEST(Host, StopsACallAtItsInstructionBudget)
{
    Loaded lib(serrick);
    lib.init();
    const Args long_count = Args().i32(1).f64(1e6).f64(0).f64(0).f64(1);
    lib.machine.set_instruction_budget(10000);
    try {
        lib.call("CorvaneRecalc", long_count, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        EXPECT_NE(std::string(e.what()).find("budget of 10000 instructions"), std::string::npos) << e.what();
    }
    lib.machine.set_instruction_budget(100'000'000);
    EXPECT_EQ(lib.call_int("CorvaneRecalc", long_count), 999999);
}

// abort and its kin are bound, but only to report that they were called.
TEST(Host, ReportsACallOfAStandInWithoutBehaviour)
{
    Loaded lib(serrick);
    const auto &imports = lib.module->image.imports();
    const auto abort =
        std::find_if(imports.begin(), imports.end(), [](const auto &i) { return i.function == "abort"; });
    ASSERT_NE(abort, imports.end());
    const uint32_t bound = lib.machine.read32(lib.module->base + abort->iat_rva);
    try {
        lib.machine.call(bound, Convention::Cdecl, {}, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        EXPECT_NE(std::string(e.what()).find("msvcrt.dll!abort"), std::string::npos) << e.what();
    }
}

TEST(Host, ReportsAFaultInsideACall)
{
    host::Machine machine;
    EXPECT_THROW(machine.call(0x00000010, Convention::Stdcall, {}, Returns::Int), host::CallError);
}

} // namespace
