// The host layer itself: relocation, loading and unloading, what a call
// leaves behind, the instruction budget, and the stand-ins: the memory
// calls and those that only report that they were called.
#include "damaged_dll.h"
#include "library.h"
#include "stand_ins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnex_test;
using host::Args;
using host::Convention;
using host::Returns;

namespace
{

// A 16-bit base relocation aimed at added data, in a file linked for
// 0x400000: that lies in the emulated heap, so the image goes to 0x10000000,
// 0xfc00000 higher. With bases 64 KiB apart, HIGH and HIGHADJ add 0xfc0 to
// their half and LOW adds 0, whatever the low half of HIGHADJ's address.
struct HalfRelocation {
    const char *what;
    std::vector<uint16_t> entries; // offsets from the start of the data
    uint16_t before;
    uint16_t after;
};

void PrintTo(const HalfRelocation &r, std::ostream *out)
{
    *out << r.what;
}

class AppliesHalfRelocations : public testing::TestWithParam<HalfRelocation>
{
};

TEST_P(AppliesHalfRelocations, ToTheirHalfAlone)
{
    const HalfRelocation &r = GetParam();
    DamagedDll dll;
    const uint32_t data = dll.append(0x1000);
    // The half at offset 0x10 amid bytes that must stay as they are.
    std::vector<uint8_t> expected(0x20, 0xAA);
    expected[0x10] = uint8_t(r.before);
    expected[0x11] = uint8_t(r.before >> 8);
    dll.put(dll.at_rva(data), expected);
    dll.add_relocation_block(data, r.entries);
    dll.rebase(0x400000, true);
    expected[0x10] = uint8_t(r.after);
    expected[0x11] = uint8_t(r.after >> 8);

    host::Machine machine;
    const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "relocated.dll"));
    ASSERT_EQ(module.base(), 0x10000000u) << "the expected values are for that base";
    EXPECT_EQ(machine.read(module.base() + data, 0x20), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, AppliesHalfRelocations,
    testing::Values(HalfRelocation{"HIGH", {0x1010}, 0x1234, 0x21F4},
                    HalfRelocation{"HIGH carrying out of its half", {0x1010}, 0xF100, 0x00C0},
                    HalfRelocation{"LOW", {0x2010}, 0x1234, 0x1234},
                    // The low half, read as an entry, would be HIGHLOW at the
                    // same offset.
                    HalfRelocation{"HIGHADJ with a low half below 0x8000", {0x4010, 0x3010}, 0x1234, 0x21F4},
                    // Read as unsigned, these low halves would carry into the
                    // high half; without the rounding, they would borrow.
                    HalfRelocation{"HIGHADJ with a low half of 0x8000", {0x4010, 0x8000}, 0x1234, 0x21F4},
                    HalfRelocation{"HIGHADJ with a low half of 0xffff", {0x4010, 0xFFFF}, 0x1234, 0x21F4}),
    row_name);

// Small pieces of x86 code placed in the test-code area, called to see that
// the host reports what a call leaves behind.
struct Snippet {
    const char *what;
    std::vector<uint8_t> code; // may use the 4-byte operand at `data`
    uint32_t data_value;
    Returns returns;
    Args args;
    uint32_t bytes_removed;
    bool state_kept;
    bool real_returned = false;
};

void PrintTo(const Snippet &s, std::ostream *out)
{
    *out << s.what;
}

class ReportsWhatACallLeaves : public testing::TestWithParam<Snippet>
{
};

constexpr uint8_t at_data[] = {0xEF, 0xBE, 0xAD, 0xDE}; // replaced by the operand's address

TEST_P(ReportsWhatACallLeaves, Snippet)
{
    const Snippet &s = GetParam();
    host::Machine machine;
    const uint32_t data = machine.allocate(4);
    machine.write32(data, s.data_value);
    std::vector<uint8_t> code = s.code;
    const auto operand = std::search(code.begin(), code.end(), std::begin(at_data), std::end(at_data));
    if (operand != code.end())
        for (int i = 0; i < 4; ++i)
            operand[i] = uint8_t(data >> (8 * i));
    const uint32_t address = machine.place_code(code.data(), uint32_t(code.size()));

    const host::CallResult r = machine.call(address, Convention::Stdcall, s.args, s.returns);
    EXPECT_EQ(r.bytes_removed, s.bytes_removed);
    EXPECT_EQ(r.floating_point_state_kept(), s.state_kept);
    EXPECT_EQ(r.real_returned, s.real_returned);
    if (s.real_returned) {
        EXPECT_EQ(r.st0_bits, bits_of(1.0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReportsWhatACallLeaves,
    testing::Values(
        Snippet{"fld1 returning a real", {0xD9, 0xE8, 0xC3}, 0, Returns::Double, {}, 0, true, true},
        Snippet{"fld1 returning an integer", {0xD9, 0xE8, 0xC3}, 0, Returns::Int, {}, 0, false},
        // Nothing to pop is said as such, not as a changed x87 stack.
        Snippet{"no real pushed", {0xC3}, 0, Returns::Double, {}, 0, true},
        Snippet{"ret 8", {0xC2, 0x08, 0x00}, 0, Returns::Int, Args().i32(1).i32(2), 8, true},
        Snippet{"fldcw", {0xD9, 0x2D, 0xEF, 0xBE, 0xAD, 0xDE, 0xC3}, 0x037F, Returns::Int, {}, 0, false},
        Snippet{
            "ldmxcsr rounding", {0x0F, 0xAE, 0x15, 0xEF, 0xBE, 0xAD, 0xDE, 0xC3}, 0x7F80, Returns::Int, {}, 0, false},
        // Exception flags are status, not control: a calculation may raise them.
        Snippet{"ldmxcsr flags", {0x0F, 0xAE, 0x15, 0xEF, 0xBE, 0xAD, 0xDE, 0xC3}, 0x1F81, Returns::Int, {}, 0, true}),
    row_name);

// Each module with TLS gets its own slot holding a copy of its template,
// and the DLL's index names that slot, as the loader sets them up.
TEST(Host, GivesEachModuleItsOwnTlsSlot)
{
    host::Machine machine;
    const host::Module first = machine.load(dll_path(serrick.file));
    DamagedDll damaged;
    damaged.rename_import("Sleep", "Sleeq");
    EXPECT_THROW(machine.load(host::PeImage::parse(damaged.bytes, "damaged.dll")), host::LoadError);
    const host::Module second = machine.load(dll_path(pexmoor.file));

    // mov eax, fs:[0x2C]; ret: the thread's TLS array, as the DLL's code finds it
    const uint8_t read_tls_array[] = {0x64, 0xA1, 0x2C, 0x00, 0x00, 0x00, 0xC3};
    const uint32_t code = machine.place_code(read_tls_array, sizeof read_tls_array);
    const uint32_t tls_array = machine.call(code, Convention::Cdecl, {}, Returns::Int).eax;

    ASSERT_TRUE(first.tls_slot() && second.tls_slot());
    EXPECT_NE(*first.tls_slot(), *second.tls_slot()) << "a failed load must not free a slot it never had";
    for (const host::Module *module : {&first, &second}) {
        const host::TlsDirectory &tls = *module->image().tls();
        const uint32_t delta = module->base() - module->image().image_base();
        const uint32_t size = tls.raw_data_end - tls.raw_data_start;
        const uint32_t block = machine.read32(tls_array + 4 * *module->tls_slot());
        EXPECT_EQ(machine.read(block, size), machine.read(tls.raw_data_start + delta, size));
        EXPECT_EQ(machine.read32(tls.index_address + delta), *module->tls_slot());
    }
}

// What a notification reports covers the TLS callbacks as well as the entry.
TEST(Host, NotificationReportsTheFloatingPointStateOfItsTlsCallbacks)
{
    DamagedDll dll;
    dll.set_tls_callbacks(1, {0xDB, 0xE3, 0xC2, 0x0C, 0x00}); // fninit; ret 12
    host::Machine machine;
    const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "fninit.dll"));
    machine.set_x87_control_word(0x027F);
    const host::CallResult r = machine.notify(module, 2);
    EXPECT_EQ(r.value(), 1);
    EXPECT_EQ(r.control_word_before, 0x027F);
    EXPECT_EQ(r.control_word_after, 0x037F);
    EXPECT_FALSE(r.floating_point_state_kept());
}

// Every byte of a name can be read back from its printed form: an escape
// written out in the text differs from the byte it stands for.
TEST(Host, PrintsTextSoThatEachByteCanBeToldApart)
{
    const struct {
        std::string text;
        std::string printed;
    } cases[] = {
        {"serrick.dll", "serrick.dll"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\\x1b[2J", "\\\\x1b[2J"},
        {"C:\\tarnex\\", "C:\\\\tarnex\\\\"},
        {std::string("a\0\n\x7f\xff", 5), "a\\x00\\x0a\\x7f\\xff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host::printable(c.text), c.printed) << c.printed;
}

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
    const host::Module first = machine.load(dll_path(serrick.file));
    const host::Module second = machine.load(dll_path(serrick.file));
    EXPECT_EQ(first.base(), first.image().image_base());
    EXPECT_NE(second.base(), first.base());

    expect_answers_sample(machine, second);
    EXPECT_EQ(machine.call(first, "CorvaneRecalc", Convention::Stdcall, sample_count, Returns::Int).value(), 0);
}

// A module loaded where another was runs its own code, not what the engine
// translated from the one before.
TEST(Host, RunsTheCodeOfTheModuleNowAtAnAddress)
{
    DamagedDll dll;
    // mov eax,1; ret 36
    dll.put(dll.at_rva(dll.export_rva("CorvaneRecalc")), {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x24, 0x00});
    host::Machine machine;
    const host::Module changed = machine.load(host::PeImage::parse(dll.bytes, "changed.dll"));
    EXPECT_EQ(machine.call(changed, "CorvaneRecalc", Convention::Stdcall, sample_count, Returns::Int).value(), 1);
    const uint32_t base = changed.base();
    machine.unload(changed);

    const host::Module module = machine.load(dll_path(serrick.file));
    ASSERT_EQ(module.base(), base);
    expect_answers_sample(machine, module);
}

// A failed load gives back what it took, so that any number of them leave
// room for the next: each of these asks for a megabyte of thread storage.
TEST(Host, FailedLoadsGiveBackTheirMemory)
{
    DamagedDll dll;
    dll.put32(dll.at_rva(dll.directory_rva(host::pe::data_directory::tls_table)) +
                  host::pe::tls_directory::size_of_zero_fill,
              0x100000);
    dll.set_entry({0x31, 0xC0, 0xC2, 0x0C, 0x00}); // xor eax,eax; ret 12
    host::Machine machine;
    for (int i = 0; i < 40; ++i)
        EXPECT_THROW(
            {
                try {
                    machine.load(host::PeImage::parse(dll.bytes, "refuses.dll"));
                } catch (const host::LoadError &e) {
                    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
                    throw;
                }
            },
            host::LoadError);
    const host::Module module = machine.load(dll_path(serrick.file));
    expect_answers_sample(machine, module);
}

// A module whose entry fails process detach is unloaded all the same.
TEST(Host, UnloadsAModuleWhoseDetachFails)
{
    DamagedDll dll;
    // cmp dword [esp+8],0; je fault; mov eax,1; ret 12; fault: mov eax,[0]
    dll.set_entry({0x83, 0x7C, 0x24, 0x08, 0x00, 0x74, 0x08, 0xB8, 0x01, 0x00,
                   0x00, 0x00, 0xC2, 0x0C, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00});
    host::Machine machine;
    const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "detach.dll"));
    const uint32_t base = module.base();
    try {
        machine.unload(module);
        FAIL() << "unloaded quietly";
    } catch (const host::CallError &e) {
        EXPECT_NE(std::string(e.what()).find("detach.dll: DLL entry for process detach: "), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(machine.load(dll_path(serrick.file)).base(), base) << "its range is free again";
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
    const auto &imports = lib.module.image().imports();
    const auto abort =
        std::find_if(imports.begin(), imports.end(), [](const auto &i) { return i.function == "abort"; });
    ASSERT_NE(abort, imports.end());
    const uint32_t bound = lib.machine.read32(lib.module.base() + abort->iat_rva);
    try {
        lib.machine.call(bound, Convention::Cdecl, {}, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        EXPECT_NE(std::string(e.what()).find("msvcrt.dll!abort"), std::string::npos) << e.what();
    }
}

// A call into the null page, which stays unmapped: the message says where
// the run stopped and why.
TEST(Host, ReportsAFaultInsideACall)
{
    host::Machine machine;
    try {
        machine.call(0x10, Convention::Stdcall, {}, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("stopped at 0x10: jump to unmapped memory at 0x10", 0), 0u) << e.what();
    }
}

// ---------------------------------------------------------------------------

// x86 code for a DLL entry, built a piece at a time; every `fail_if` jumps
// to one exit that refuses the load.
class Entry
{
  public:
    explicit Entry(const DamagedDll &dll) : dll_(dll) {}

    Entry &op(std::initializer_list<uint8_t> bytes)
    {
        code_.insert(code_.end(), bytes);
        return *this;
    }
    Entry &u32(uint32_t value)
    {
        add32(code_, value);
        return *this;
    }
    Entry &push(uint32_t value) { return op({0x68}).u32(value); }
    Entry &call(const char *import) { return op({0xFF, 0x15}).u32(import_slot(dll_, import)); }
    Entry &store_eax(uint32_t address) { return op({0xA3}).u32(address); } // mov [address], eax
    // jne (0x85) or je (0x84) to the refusing exit
    Entry &fail_if(uint8_t condition)
    {
        op({0x0F, condition});
        fail_jumps_.push_back(code_.size());
        return u32(0);
    }
    // VirtualQuery(address, buffer, 28)
    Entry &query(uint32_t address, uint32_t buffer) { return push(28).push(buffer).push(address).call("VirtualQuery"); }
    // VirtualProtect(address, size, constant, old_protection)
    Entry &protect(uint32_t address, uint32_t size, uint32_t constant, uint32_t old_protection)
    {
        return push(old_protection).push(constant).push(size).push(address).call("VirtualProtect");
    }
    // calloc(count, size), the cdecl way
    Entry &calloc(uint32_t count, uint32_t size)
    {
        return push(size).push(count).call("calloc").op({0x83, 0xC4, 0x08});
    }

    // The code, then accepting (mov eax,1; ret 12), then the refusing exit
    // (xor eax,eax; ret 12).
    std::vector<uint8_t> accepting()
    {
        op({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x0C, 0x00});
        for (size_t at : fail_jumps_) {
            const uint32_t distance = uint32_t(code_.size() - (at + 4));
            for (int i = 0; i < 4; ++i)
                code_[at + i] = uint8_t(distance >> (8 * i));
        }
        op({0x31, 0xC0, 0xC2, 0x0C, 0x00});
        return code_;
    }
    // Makes accepting() the DLL's entry.
    void accept_and_install(DamagedDll &dll) { dll.set_entry(accepting()); }

  private:
    const DamagedDll &dll_;
    std::vector<uint8_t> code_;
    std::vector<size_t> fail_jumps_;
};

constexpr uint32_t page_execute_read = host::windows::page_execute_read;
constexpr uint32_t page_execute_read_write = host::windows::page_execute_readwrite;

// A start-up that unprotects its own code page, writes a byte of it back
// unchanged and restores the protection, as mingw's pseudo-relocation code
// does, checking what VirtualQuery and VirtualProtect report on the way;
// with `write_after_restore`, it then writes once more.
void entry_unprotects_its_code(DamagedDll &dll, uint32_t scratch, bool write_after_restore)
{
    const uint32_t code = dll.va(dll.spare_code());
    const uint32_t info = scratch;     // MEMORY_BASIC_INFORMATION
    const uint32_t old = scratch + 28; // the old protection
    Entry entry(dll);
    entry.query(code, info).op({0x83, 0xF8, 0x1C}).fail_if(0x85); // cmp eax,28
    entry.op({0x83, 0x3D}).u32(info + 20).op({page_execute_read}).fail_if(0x85);
    entry.protect(code, 1, page_execute_read_write, old).op({0x85, 0xC0}).fail_if(0x84); // test eax,eax
    entry.op({0x83, 0x3D}).u32(old).op({page_execute_read}).fail_if(0x85);
    entry.op({0xA0}).u32(code).op({0xA2}).u32(code); // mov al,[code]; mov [code],al
    entry.protect(code, 1, page_execute_read, old).op({0x85, 0xC0}).fail_if(0x84);
    entry.op({0x83, 0x3D}).u32(old).op({page_execute_read_write}).fail_if(0x85);
    if (write_after_restore)
        entry.op({0xA2}).u32(code);
    entry.accept_and_install(dll);
}

TEST(StandIns, VirtualProtectLetsAStartUpWriteItsCodeAndRestoreIt)
{
    DamagedDll dll;
    host::Machine machine;
    entry_unprotects_its_code(dll, machine.allocate(32), false);
    const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "unprotects.dll"));
    expect_answers_sample(machine, module);
}

TEST(StandIns, VirtualProtectRestoresTheProtectionItself)
{
    DamagedDll dll;
    host::Machine machine;
    entry_unprotects_its_code(dll, machine.allocate(32), true);
    try {
        machine.load(host::PeImage::parse(dll.bytes, "unprotects.dll"));
        FAIL() << "loaded";
    } catch (const host::LoadError &e) {
        EXPECT_NE(std::string(e.what()).find("DLL entry for process attach: stopped at 0x"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("write to read-only memory at " + host::hex(dll.va(dll.spare_code()))),
                  std::string::npos)
            << e.what();
    }
}

// The bytes from the start of section `first` to the end of the last page
// of section `last`.
uint32_t pages_of(const DamagedDll &d, const std::string &first, const std::string &last)
{
    const host::Section &end = d.section(last);
    return end.rva + host::layout::align_up(end.mapped_size(), host::layout::page) - d.section(first).rva;
}

// MEMORY_BASIC_INFORMATION: BaseAddress, AllocationBase, AllocationProtect,
// RegionSize, State, Protect, Type.
using MemoryInfo = std::vector<uint32_t>;
using host::windows::mem_commit, host::windows::mem_free, host::windows::mem_private, host::windows::mem_image;

struct Query {
    const char *what;
    std::function<uint32_t(const DamagedDll &, uint32_t scratch)> address;
    std::function<MemoryInfo(const DamagedDll &, uint32_t scratch)> expected; // empty: VirtualQuery fails
};

void PrintTo(const Query &q, std::ostream *out)
{
    *out << q.what;
}

class VirtualQueryReports : public testing::TestWithParam<Query>
{
};

TEST_P(VirtualQueryReports, TheRegion)
{
    DamagedDll dll;
    host::Machine machine;
    const uint32_t scratch = machine.allocate(32);
    const uint32_t address = GetParam().address(dll, scratch);
    Entry(dll).query(address, scratch).store_eax(scratch + 28).accept_and_install(dll);
    machine.load(host::PeImage::parse(dll.bytes, "query.dll"));

    const MemoryInfo expected = GetParam().expected(dll, scratch);
    EXPECT_EQ(machine.read32(scratch + 28), expected.empty() ? 0u : 28u);
    MemoryInfo info;
    for (uint32_t i = 0; i < 7; ++i)
        info.push_back(machine.read32(scratch + 4 * i));
    EXPECT_EQ(info, expected.empty() ? MemoryInfo(7, 0) : expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, VirtualQueryReports,
    testing::Values(
        Query{"the null page", [](const DamagedDll &, uint32_t) { return 0x123u; },
              [](const DamagedDll &, uint32_t) { return MemoryInfo{0, 0, 0, 0x1000, mem_free, 0x01, 0}; }},
        Query{"free memory below the library", [](const DamagedDll &, uint32_t) { return 0x20000123u; },
              [](const DamagedDll &d, uint32_t) {
                  return MemoryInfo{0x20000000, 0, 0, d.original.image_base() - 0x20000000, mem_free, 0x01, 0};
              }},
        // The code is the pages of .text, followed by writable data.
        Query{"the library's code", [](const DamagedDll &d, uint32_t) { return d.va(d.section(".text").rva + 0x10); },
              [](const DamagedDll &d, uint32_t) {
                  const uint32_t code = d.va(d.section(".text").rva), size = pages_of(d, ".text", ".text");
                  return MemoryInfo{code, d.va(0), 0x80, size, mem_commit, page_execute_read, mem_image};
              }},
        // .rdata, then .eh_frame: read-only pages up to the writable .bss.
        Query{"the library's read-only data",
              [](const DamagedDll &d, uint32_t) { return d.va(d.section(".rdata").rva); },
              [](const DamagedDll &d, uint32_t) {
                  const uint32_t data = d.va(d.section(".rdata").rva), size = pages_of(d, ".rdata", ".eh_fram");
                  return MemoryInfo{data, d.va(0), 0x80, size, mem_commit, 0x02, mem_image};
              }},
        Query{"the emulated heap", [](const DamagedDll &, uint32_t scratch) { return scratch + 4; },
              [](const DamagedDll &, uint32_t scratch) {
                  const uint32_t page = scratch & ~0xFFFu;
                  return MemoryInfo{
                      page,       host::layout::heap_base, 0x04, host::layout::heap_end - page, mem_commit, 0x04,
                      mem_private};
              }},
        Query{"the kernel's half", [](const DamagedDll &, uint32_t) { return 0x80000000u; },
              [](const DamagedDll &, uint32_t) { return MemoryInfo{}; }}),
    row_name);

// Each PAGE_* constant, set on the library's data page (which the entry
// does not use) and read back with VirtualQuery; copy on write reads back
// as plain writing.
struct Constant {
    const char *what;
    uint32_t constant;
    uint32_t reported;
};

void PrintTo(const Constant &c, std::ostream *out)
{
    *out << c.what;
}

class VirtualProtectSets : public testing::TestWithParam<Constant>
{
};

TEST_P(VirtualProtectSets, TheProtectionVirtualQueryReports)
{
    DamagedDll dll;
    host::Machine machine;
    const uint32_t scratch = machine.allocate(40);
    const uint32_t data = dll.va(dll.section(".data").rva);
    Entry(dll)
        .protect(data, 8, GetParam().constant, scratch + 28)
        .store_eax(scratch + 32)
        .query(data, scratch)
        .accept_and_install(dll);
    machine.load(host::PeImage::parse(dll.bytes, "protect.dll"));
    EXPECT_EQ(machine.read32(scratch + 32), 1u);
    EXPECT_EQ(machine.read32(scratch + 28), 0x04u) << "the old protection: .data is read-write";
    EXPECT_EQ(machine.read32(scratch + 20), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(Constants, VirtualProtectSets,
                         testing::Values(Constant{"PAGE_NOACCESS", 0x01, 0x01}, Constant{"PAGE_READONLY", 0x02, 0x02},
                                         Constant{"PAGE_READWRITE", 0x04, 0x04}, Constant{"PAGE_WRITECOPY", 0x08, 0x04},
                                         Constant{"PAGE_EXECUTE", 0x10, 0x10},
                                         Constant{"PAGE_EXECUTE_READ", 0x20, 0x20},
                                         Constant{"PAGE_EXECUTE_READWRITE", 0x40, 0x40},
                                         Constant{"PAGE_EXECUTE_WRITECOPY", 0x80, 0x40}),
                         row_name);

// What VirtualProtect refuses: it returns 0 and leaves the protection and
// the old-protection word as they were.
struct Refused {
    const char *what;
    std::function<uint32_t(const DamagedDll &, uint32_t scratch)> address;
    uint32_t size;
    uint32_t constant;
};

void PrintTo(const Refused &r, std::ostream *out)
{
    *out << r.what;
}

class VirtualProtectRefuses : public testing::TestWithParam<Refused>
{
};

TEST_P(VirtualProtectRefuses, AndChangesNothing)
{
    DamagedDll dll;
    host::Machine machine;
    const uint32_t scratch = machine.allocate(72); // info before, info after, old, result
    const uint32_t address = GetParam().address(dll, scratch);
    machine.write32(scratch + 56, 0xDEADBEEF);
    Entry(dll)
        .query(address, scratch)
        .protect(address, GetParam().size, GetParam().constant, scratch + 56)
        .store_eax(scratch + 60)
        .query(address, scratch + 28)
        .accept_and_install(dll);
    machine.load(host::PeImage::parse(dll.bytes, "protect.dll"));
    EXPECT_EQ(machine.read32(scratch + 60), 0u);
    EXPECT_EQ(machine.read32(scratch + 56), 0xDEADBEEFu);
    EXPECT_EQ(machine.read(scratch, 28), machine.read(scratch + 28, 28));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, VirtualProtectRefuses,
    testing::Values(
        Refused{"the host's code", [](const DamagedDll &, uint32_t) { return host::layout::return_address; }, 1,
                page_execute_read_write},
        Refused{"the emulated heap", [](const DamagedDll &, uint32_t scratch) { return scratch; }, 1,
                page_execute_read_write},
        Refused{"free memory", [](const DamagedDll &, uint32_t) { return 0x20000000u; }, 1, 0x04},
        Refused{"a range running past the image",
                [](const DamagedDll &d, uint32_t) { return d.va(d.original.size_of_image() - 0x1000); }, 0x2000, 0x04},
        Refused{"a guard page", [](const DamagedDll &d, uint32_t) { return d.va(d.section(".rdata").rva); }, 1, 0x102},
        Refused{"no bytes", [](const DamagedDll &d, uint32_t) { return d.va(d.section(".rdata").rva); }, 0, 0x04}),
    row_name);

// A page's new protection holds from the next instruction on, though the
// engine has already read or run that page in the same run.
struct TakesEffect {
    const char *what;
    // The entry's code: touch the range, protect it, touch it again.
    std::function<void(const DamagedDll &, Entry &, uint32_t old)> code;
    std::function<std::string(const DamagedDll &)> message;
};

void PrintTo(const TakesEffect &t, std::ostream *out)
{
    *out << t.what;
}

class VirtualProtectTakesEffect : public testing::TestWithParam<TakesEffect>
{
};

// The entry runs from space added to the last section, made executable, so
// that it can take execute permission from all of .text; a ret stands at
// the start of .text. Each range is a whole run of pages of one protection,
// which the engine changes without splitting it.
TEST_P(VirtualProtectTakesEffect, AtOnce)
{
    DamagedDll dll;
    dll.put(dll.at_rva(dll.section(".text").rva), {0xC3});
    const uint32_t entry_rva = dll.append(0x1000);
    const uint32_t flags =
        dll.section_header(uint32_t(dll.original.sections().size() - 1)) + host::pe::section_header::characteristics;
    dll.put32(flags, dll.get32(flags) | host::pe::section_execute);
    host::Machine machine;
    Entry entry(dll);
    GetParam().code(dll, entry, machine.allocate(4));
    dll.put(dll.at_rva(entry_rva), entry.accepting());
    dll.put32(dll.entry_field(), entry_rva);
    try {
        machine.load(host::PeImage::parse(dll.bytes, "protect.dll"));
        FAIL() << "loaded";
    } catch (const host::LoadError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message(dll)), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, VirtualProtectTakesEffect,
    testing::Values(
        // .rdata and .eh_frame
        TakesEffect{"read, then no access",
                    [](const DamagedDll &d, Entry &e, uint32_t old) {
                        const uint32_t data = d.va(d.section(".rdata").rva);
                        const uint32_t size = pages_of(d, ".rdata", ".eh_fram");
                        e.op({0xA1}).u32(data).protect(data, size, 0x01, old).op({0xA1}).u32(data);
                    },
                    [](const DamagedDll &d) {
                        return "read of unreadable memory at " + host::hex(d.va(d.section(".rdata").rva));
                    }},
        TakesEffect{"run, then no execute",
                    [](const DamagedDll &d, Entry &e, uint32_t old) {
                        const uint32_t text = d.va(d.section(".text").rva);
                        e.push(text).op({0xFF, 0x14, 0x24}); // call [esp]
                        e.protect(text, pages_of(d, ".text", ".text"), 0x04, old).op({0xFF, 0x14, 0x24});
                    },
                    [](const DamagedDll &d) {
                        return "jump to non-executable memory at " + host::hex(d.va(d.section(".text").rva));
                    }}),
    row_name);

// msvcrt hands out a block of its own for no bytes.
TEST(StandIns, CallocOfNothingGivesBlocksOfTheirOwn)
{
    DamagedDll dll;
    host::Machine machine;
    const uint32_t scratch = machine.allocate(12);
    Entry(dll)
        .calloc(0, 0)
        .store_eax(scratch)
        .calloc(0, 0)
        .store_eax(scratch + 4)
        .calloc(1, 16)
        .store_eax(scratch + 8)
        .accept_and_install(dll);
    machine.load(host::PeImage::parse(dll.bytes, "calloc.dll"));
    const uint32_t blocks[] = {machine.read32(scratch), machine.read32(scratch + 4), machine.read32(scratch + 8)};
    for (uint32_t block : blocks)
        EXPECT_NE(block, 0u);
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_NE(blocks[1], blocks[2]);
    EXPECT_NE(blocks[0], blocks[2]);
}

// A loop around a stand-in ends within the budget as a loop of a thousand
// instructions a pass would: the count of passes, kept outside the module,
// shows what each call took.
TEST(Host, ChargesEachStandInCallToTheBudget)
{
    const uint64_t budget = 100'000;
    DamagedDll dll;
    host::MachineOptions options;
    options.notification_budget = budget;
    host::Machine machine(options);
    const uint32_t passes = machine.allocate(4);
    // next: inc dword [passes]; push 0; call [Sleep]; jmp next
    std::vector<uint8_t> code = {0xFF, 0x05};
    add32(code, passes);
    code.insert(code.end(), {0x6A, 0x00, 0xFF, 0x15});
    add32(code, import_slot(dll, "Sleep"));
    code.insert(code.end(), {0xEB, uint8_t(-int(code.size() + 2))});
    dll.set_entry(code);
    EXPECT_THROW(machine.load(host::PeImage::parse(dll.bytes, "sleeps.dll")), host::LoadError);
    EXPECT_LE(machine.read32(passes), budget / host::Machine::stand_in_cost);
    EXPECT_GT(machine.read32(passes), budget / host::Machine::stand_in_cost / 2);
}

// Heap memory given back by a failed load is handed out cleared, also where
// the load's start-up wrote.
TEST(Host, HeapAfterAFailedLoadIsCleared)
{
    DamagedDll dll;
    host::Machine machine;
    const uint32_t scratch = machine.allocate(4);
    Entry entry(dll);
    entry.calloc(1, 256).store_eax(scratch);
    // mov edi,eax; mov ecx,64; mov eax,0xABABABAB; rep stosd
    entry.op({0x89, 0xC7, 0xB9, 0x40, 0x00, 0x00, 0x00, 0xB8, 0xAB, 0xAB, 0xAB, 0xAB, 0xF3, 0xAB});
    entry.op({0x31, 0xC0}).fail_if(0x84).accept_and_install(dll); // xor eax,eax; je: refuse
    EXPECT_THROW(machine.load(host::PeImage::parse(dll.bytes, "scribbles.dll")), host::LoadError);

    const uint32_t written = machine.read32(scratch);
    const uint32_t block = machine.allocate(0x1000);
    ASSERT_LE(block, written);
    ASSERT_LE(written + 256, block + 0x1000);
    EXPECT_EQ(machine.read(block, 0x1000), std::vector<uint8_t>(0x1000, 0));
}

// There are 64 TLS slots: each unload gives its slot back, clears the
// thread's entry for it and gives back the heap the module took.
TEST(Host, LoadAndUnloadCyclesGiveBackTheTlsSlotAndTheHeap)
{
    host::Machine machine;
    machine.unload(machine.load(dll_path(serrick.file)));
    const uint32_t heap_before = machine.allocate(16);
    for (int cycle = 0; cycle < 70; ++cycle) {
        const host::Module module = machine.load(dll_path(serrick.file));
        ASSERT_TRUE(module.tls_slot());
        const uint32_t entry = host::layout::tls_array + 4 * *module.tls_slot();
        EXPECT_NE(machine.read32(entry), 0u);
        machine.unload(module);
        EXPECT_EQ(machine.read32(entry), 0u) << "cycle " << cycle;
    }
    EXPECT_EQ(machine.allocate(16), heap_before + 16);
}

// A module refuses every use once unloaded, through any copy of it.
TEST(Host, RefusesAModuleOnceUnloaded)
{
    host::Machine machine;
    const host::Module module = machine.load(dll_path(serrick.file));
    const host::Module copy = module;
    machine.unload(module);
    EXPECT_FALSE(copy.loaded());
    EXPECT_EQ(copy.name(), serrick.file);
    try {
        machine.call(copy, "CorvaneInit", Convention::Stdcall, {}, Returns::Int);
        FAIL() << "called";
    } catch (const host::CallError &e) {
        EXPECT_EQ(std::string(e.what()), "serrick.dll!CorvaneInit: serrick.dll has been unloaded");
    }
    EXPECT_THROW(copy.require("CorvaneInit"), host::CallError);
    EXPECT_THROW(copy.base(), host::CallError);
    EXPECT_THROW(machine.notify(copy, 2), host::CallError);
    EXPECT_THROW(machine.unload(copy), host::LoadError);
}

} // namespace
