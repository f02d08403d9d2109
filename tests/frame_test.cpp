// The frame every library carries: the ready gate and its Init export, the
// sample exports, the DLL entry and the floating-point start-up.
#include "library.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace tarnex_test;
using host::Args;
using host::Convention;
using host::Returns;

namespace
{

// A gated export with arguments whose ready answer is neither 0 nor +0.0,
// so that its answer tells the gate from the calculation.
struct Gated {
    const LibraryNames *names;
    const char *name;
    Args args;
    Returns returns;
    uint64_t ready_answer; // EAX, or the bits of ST(0)
};

void PrintTo(const Gated &g, std::ostream *out)
{
    *out << g.name;
}

uint64_t answer(const host::CallResult &r, Returns returns)
{
    return returns == Returns::Int ? r.eax : r.st0_bits;
}

// Every gated export of the three libraries.
const Gated gated[] = {
    {&serrick, "CorvaneRecalc", Args().i32(1).f64(10.0).f64(0.0).f64(5.0).f64(1.0), Returns::Int, 4},
    {&pexmoor, "getQ", Args().i32(7).i32(3).f64(2.0).f64(0.5), Returns::Double, bits_of(1.0)},
    {&vantrel, "getdNChan", Args().f64(0).f64(0).f64(7.0).f64(2.0), Returns::Double, bits_of(3.5)},
    {&vantrel, "getdRnQ", Args().f64(0).f64(2.0).f64(7.0).f64(0), Returns::Double, bits_of(3.5)},
    {&vantrel, "getdDRnQ", Args().f64(0).f64(2.0).f64(0).f64(7.0), Returns::Double, bits_of(3.5)},
    {&vantrel, "getdRnQMax", Args().f64(0).f64(2.5).f64(0).f64(3.0), Returns::Double, bits_of(30.0)},
    {&vantrel, "getdDRnQMax", Args().f64(0).f64(2.5).f64(0).f64(3.0), Returns::Double, bits_of(7.5)},
    {&vantrel, "getdQN", Args().f64(0).f64(0).i32(49).f64(1.0), Returns::Double, bits_of(49.00000000000001)},
};

// One gated export per library, for what the frame does in each.
const Gated one_per_library[] = {gated[0], gated[1], gated[2]};

// A fresh process with the export's library loaded.
class LoadedGatedExport : public testing::TestWithParam<Gated>
{
  protected:
    const Gated &g = GetParam();
    Loaded lib{*g.names};

    uint64_t gated_answer()
    {
        const host::CallResult r = lib.call(g.name, g.args, g.returns);
        EXPECT_TRUE(r.floating_point_state_kept()) << "a real result comes back in ST(0), nothing else stays";
        return answer(r, g.returns);
    }
    uint32_t variable() { return lib.module.require(g.names->variable); }
};

class Gate : public LoadedGatedExport
{
};

TEST_P(Gate, AnswersOnlyAfterInit)
{
    EXPECT_EQ(gated_answer(), 0u) << "not ready: 0, or +0.0 with every bit clear";
    const host::CallResult init = lib.call(g.names->init, {}, Returns::Int);
    EXPECT_EQ(init.value(), 1);
    EXPECT_EQ(init.bytes_removed, 0u);
    EXPECT_EQ(gated_answer(), g.ready_answer);
    EXPECT_EQ(lib.init(), 1) << "every later call returns 1 too";
    EXPECT_EQ(gated_answer(), g.ready_answer);
}

// The library's writable sections as they are now.
struct Snapshot {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

std::vector<Snapshot> writable_sections(Loaded &lib)
{
    std::vector<Snapshot> sections;
    for (const host::Section &section : lib.module.image().sections()) {
        if (!section.writable())
            continue;
        const uint32_t address = lib.module.base() + section.rva;
        sections.push_back({address, lib.machine.read(address, section.mapped_size())});
    }
    return sections;
}

std::vector<uint32_t> bytes_changed_since(const std::vector<Snapshot> &before, Loaded &lib)
{
    std::vector<uint32_t> changed;
    for (const Snapshot &s : before) {
        const std::vector<uint8_t> now = lib.machine.read(s.address, uint32_t(s.bytes.size()));
        for (uint32_t i = 0; i < now.size(); ++i)
            if (now[i] != s.bytes[i])
                changed.push_back(s.address + i);
    }
    return changed;
}

// The flag is what Init changes: it stores 1 where the load left 0, so one
// byte of the library's writable memory changes, the flag's lowest. Values that
// are merely not 0, that share the low bit or the low byte with 1, or are
// negative, must all keep the gate shut.
TEST_P(Gate, OnlyAFlagOfExactlyOneOpensIt)
{
    const std::vector<Snapshot> before = writable_sections(lib);
    lib.init();
    const std::vector<uint32_t> changed = bytes_changed_since(before, lib);
    ASSERT_EQ(changed.size(), 1u) << "Init changes one byte: the flag's lowest, from 0 to 1";
    const uint32_t flag = changed[0];
    ASSERT_EQ(lib.machine.read32(flag), 1u);
    for (uint32_t value : {0u, 2u, 0xFFFFFFFFu, 0x101u, 0x80000001u}) {
        lib.machine.write32(flag, value);
        EXPECT_EQ(gated_answer(), 0u) << std::hex << "flag 0x" << value;
    }
    lib.machine.write32(flag, 1);
    EXPECT_EQ(gated_answer(), g.ready_answer);
}

INSTANTIATE_TEST_SUITE_P(Exports, Gate, testing::ValuesIn(gated),
                         [](const auto &info) { return std::string(info.param.name); });

class Frame : public LoadedGatedExport
{
};

TEST_P(Frame, SampleFunctionReturns42BeforeAndAfterInit)
{
    const uint32_t function = lib.module.require(g.names->function);
    for (int round = 0; round < 2; ++round) {
        const host::CallResult r = lib.machine.call(function, Convention::Cdecl, {}, Returns::Int);
        EXPECT_EQ(r.value(), 42);
        EXPECT_EQ(r.bytes_removed, 0u) << "cdecl: the caller removes arguments";
        lib.init();
    }
}

TEST_P(Frame, VariableIsTheHostsAlone)
{
    EXPECT_EQ(lib.machine.read32(variable()), 0u);
    lib.init();
    gated_answer();
    EXPECT_EQ(lib.machine.read32(variable()), 0u) << "no code of the library writes it";
    lib.machine.write32(variable(), 0xDEADBEEF);
    EXPECT_EQ(gated_answer(), g.ready_answer) << "nor reads it";
    EXPECT_EQ(lib.machine.read32(variable()), 0xDEADBEEFu);
}

TEST_P(Frame, ConstructorWritesNothingAndReturnsThis)
{
    const uint32_t object = lib.machine.allocate(4);
    lib.machine.write32(object, 0xA5A5A5A5);
    const host::CallResult r =
        lib.machine.call(lib.module.require(g.names->constructor), Convention::Thiscall, {}, Returns::Int, object);
    EXPECT_EQ(r.eax, object);
    EXPECT_EQ(r.bytes_removed, 0u);
    EXPECT_EQ(lib.machine.read32(object), 0xA5A5A5A5u);
}

TEST_P(Frame, AssignmentCopiesTheOneByteAndReturnsTheTarget)
{
    const uint32_t target = lib.machine.allocate(4);
    const uint32_t source = lib.machine.allocate(4);
    lib.machine.write32(target, 0x11111111);
    lib.machine.write32(source, 0x22222222);
    const host::CallResult r = lib.machine.call(lib.module.require(g.names->assignment), Convention::Thiscall,
                                                Args().u32(source), Returns::Int, target);
    EXPECT_EQ(r.eax, target);
    EXPECT_EQ(r.bytes_removed, 4u);
    EXPECT_EQ(lib.machine.read32(target), 0x11111122u) << "exactly one byte is copied";
    EXPECT_EQ(lib.machine.read32(source), 0x22222222u);
}

TEST_P(Frame, DllEntryAcceptsEveryReasonAndLeavesTheFlag)
{
    lib.init();
    for (uint32_t reason : {2u, 3u, 2u, 3u, 1u, 7u, 0xFFFFFFFFu}) {
        const host::CallResult r = lib.machine.notify(lib.module, reason);
        EXPECT_EQ(r.value(), 1) << "reason " << reason;
        EXPECT_EQ(r.bytes_removed, 12u);
        EXPECT_EQ(gated_answer(), g.ready_answer) << "still ready after reason " << reason;
    }
    EXPECT_EQ(lib.machine.read32(variable()), 0u);
    EXPECT_EQ(lib.machine.notify(lib.module, 0).value(), 1) << "process detach";
}

// Only the load sets the floating-point environment; a thread's attach and
// detach leave it as that thread had it, flags and all.
TEST_P(Frame, ThreadNotificationsLeaveTheFloatingPointEnvironment)
{
    constexpr uint16_t control_word = 0x077F; // 64-bit precision, rounding down
    constexpr uint16_t x87_flags = 0x3D;
    constexpr uint32_t mxcsr = 0x3F80 | 0x3D; // rounding down, flags raised
    lib.machine.set_x87_control_word(control_word);
    lib.machine.set_x87_status_word(x87_flags);
    lib.machine.set_mxcsr(mxcsr);
    for (uint32_t reason : {2u, 3u, 2u, 3u}) {
        EXPECT_EQ(lib.machine.notify(lib.module, reason).value(), 1);
        EXPECT_EQ(lib.machine.x87_control_word(), control_word) << "reason " << reason;
        EXPECT_EQ(lib.machine.x87_status_word() & 0x3F, x87_flags) << "reason " << reason;
        EXPECT_EQ(lib.machine.mxcsr(), mxcsr) << "reason " << reason;
        EXPECT_EQ(lib.machine.x87_depth(), 0) << "reason " << reason;
    }
}

TEST_P(Frame, ReloadedLibraryStartsNotReady)
{
    lib.init();
    lib.machine.write32(variable(), 5);
    lib.reload();
    EXPECT_EQ(gated_answer(), 0u);
    EXPECT_EQ(lib.machine.read32(variable()), 0u);
    lib.init();
    EXPECT_EQ(gated_answer(), g.ready_answer);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Frame, testing::ValuesIn(one_per_library),
                         [](const auto &info) { return std::string(info.param.names->file).substr(0, 7); });

// The start-up on the loading thread: 53-bit precision with the rounding
// mode and the exception masks kept, and no exception flag left raised.
struct StartUp {
    uint16_t control_word_before;
    uint16_t control_word_after;
};

void PrintTo(const StartUp &s, std::ostream *out)
{
    *out << std::hex << "control word 0x" << s.control_word_before;
}

class FloatingPointStartUp : public testing::TestWithParam<StartUp>
{
};

TEST_P(FloatingPointStartUp, SetsDoublePrecisionAndClearsFlags)
{
    for (const LibraryNames *names : {&serrick, &pexmoor, &vantrel}) {
        SCOPED_TRACE(names->file);
        host::Machine machine({GetParam().control_word_before, 0x1F80 | 0x3F});
        machine.set_x87_status_word(0x003F);
        machine.load(dll_path(names->file));
        EXPECT_EQ(machine.x87_control_word(), GetParam().control_word_after);
        EXPECT_EQ(machine.x87_status_word() & 0x3F, 0) << "x87 exception flags";
        EXPECT_EQ(machine.mxcsr(), 0x1F80u) << "SSE flags cleared, controls kept";
        EXPECT_EQ(machine.x87_depth(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ControlWords, FloatingPointStartUp,
                         testing::Values(StartUp{0x037F, 0x027F},  // 64-bit precision
                                         StartUp{0x007F, 0x027F},  // 24-bit precision
                                         StartUp{0x027F, 0x027F},  // already 53-bit
                                         StartUp{0x0F7F, 0x0E7F},  // toward zero kept
                                         StartUp{0x0772, 0x0672}), // unmasked exceptions kept
                         [](const auto &info) {
                             char name[24];
                             std::snprintf(name, sizeof name, "ControlWord%04X", info.param.control_word_before);
                             return std::string(name);
                         });

// Each library in a process has its own flag and its own variable.
TEST(LibrariesInOneProcess, KeepTheirOwnState)
{
    host::Machine machine;
    host::Module s = machine.load(dll_path(serrick.file));
    host::Module p = machine.load(dll_path(pexmoor.file));
    host::Module v = machine.load(dll_path(vantrel.file));
    EXPECT_NE(s.base(), p.base());
    EXPECT_NE(p.base(), v.base());

    machine.call(p.require(pexmoor.init), Convention::Stdcall, {}, Returns::Int);
    machine.write32(s.require(serrick.variable), 77);

    for (const Gated &g : gated) {
        const host::Module &module = g.names == &serrick ? s : g.names == &pexmoor ? p : v;
        const uint64_t expected = g.names == &pexmoor ? g.ready_answer : 0;
        const host::CallResult r = machine.call(module.require(g.name), Convention::Stdcall, g.args, g.returns);
        EXPECT_EQ(answer(r, g.returns), expected) << g.names->file;
        EXPECT_TRUE(r.floating_point_state_kept()) << g.names->file;
    }
    EXPECT_EQ(machine.read32(p.require(pexmoor.variable)), 0u);
    EXPECT_EQ(machine.read32(v.require(vantrel.variable)), 0u);
    EXPECT_EQ(machine.read32(s.require(serrick.variable)), 77u);
}

} // namespace
