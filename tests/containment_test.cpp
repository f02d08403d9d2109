// What code run by the host cannot do to it: the library's code runs at
// ring 3, so privileged instructions fault as on Windows; encodings that
// would abort the emulator are refused before it translates them; every run
// ends at its time limit however slow its instructions; and an exception
// thrown inside the emulator's callbacks comes out of the run, not through
// the engine.
#include "damaged_dll.h"
#include "invalid_instruction.h"
#include "library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

using namespace tarnex_test;
using host::Args;
using host::Convention;
using host::Returns;

namespace
{

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The encodings the engine cannot translate, judged as the processor does.

struct Encoding {
    // Only this text is printed for a row, through PrintTo below, so a failing row is shown by its
    // name and not by its bytes.
    const char *what;
    Bytes bytes;
    // The answer rejected_by_processor must give for these bytes.
    bool rejected;
};

// gtest finds this overload by argument-dependent lookup, since it lies in the same unnamed
// namespace as Encoding.
void PrintTo(const Encoding &e, std::ostream *out)
{
    *out << e.what;
}

// An empty fixture. TEST_P needs a class derived from TestWithParam to fix the parameter type, and
// rows share no state.
class Encodings : public testing::TestWithParam<Encoding>
{
};

TEST_P(Encodings, AreRejectedAsTheProcessorRejectsThem)
{
    const Encoding &e = GetParam();
    // Only the pointer and the length reach the check. So the last row, a lone prefix byte, tests
    // that an encoding cut short is not rejected.
    EXPECT_EQ(host::x86::rejected_by_processor(e.bytes.data(), e.bytes.size()), e.rejected);
}

// Each refused form sits beside near neighbours that must be accepted, such as "call far through
// memory" and "call eax" beside "call far eax", or "lock bts" beside "lock bt". Both kinds of
// mistake are caught this way.
INSTANTIATE_TEST_SUITE_P(
    X86, Encodings,
    testing::Values(Encoding{"call far eax", {0xFF, 0xD8}, true}, Encoding{"call far edi", {0xFF, 0xDF}, true},
                    Encoding{"jmp far eax", {0xFF, 0xE8}, true}, Encoding{"jmp far edi", {0xFF, 0xEF}, true},
                    Encoding{"call far ax, operand size", {0x66, 0xFF, 0xD8}, true},
                    Encoding{"call far through memory", {0xFF, 0x18}, false}, Encoding{"call eax", {0xFF, 0xD0}, false},
                    Encoding{"jmp eax", {0xFF, 0xE0}, false}, Encoding{"lock cmpsd", {0xF0, 0xA7, 0x90}, true},
                    Encoding{"lock cmp [edi],eax", {0xF0, 0x39, 0x07}, true},
                    Encoding{"lock cmp dword [edi],imm32", {0xF0, 0x81, 0x3F, 1, 0, 0, 0}, true},
                    Encoding{"lock add eax,eax", {0xF0, 0x01, 0xC0}, true},
                    Encoding{"lock mov cr0,eax", {0xF0, 0x0F, 0x22, 0xC0}, true},
                    Encoding{"lock add [edi],eax", {0xF0, 0x01, 0x07}, false},
                    Encoding{"lock sub dword [edi],imm32", {0xF0, 0x81, 0x2F, 1, 0, 0, 0}, false},
                    Encoding{"lock xchg [edi],eax", {0xF0, 0x87, 0x07}, false},
                    Encoding{"lock inc dword [edi]", {0xF0, 0xFF, 0x07}, false},
                    Encoding{"lock cmpxchg8b [edi]", {0xF0, 0x0F, 0xC7, 0x0F}, false},
                    Encoding{"lock xadd [edi],eax", {0xF0, 0x0F, 0xC1, 0x07}, false},
                    Encoding{"lock bts dword [edi],1", {0xF0, 0x0F, 0xBA, 0x2F, 0x01}, false},
                    Encoding{"lock bt dword [edi],1", {0xF0, 0x0F, 0xBA, 0x27, 0x01}, true},
                    Encoding{"cut short after the prefix", {0xF0}, false}),
    row_name);

// ---------------------------------------------------------------------------
// Code placed by the test and called: each stops with the fault the
// processor raises at ring 3, at the address of the instruction.

struct Stop {
    const char *what;
    Bytes code;
    // Added to the address the code was placed at to give the expected fault address. Rows that
    // put other instructions first have a nonzero offset, such as 1, 2 or 5.
    uint32_t offset; // of the instruction that stops the run
    const char *message;
};

void PrintTo(const Stop &s, std::ostream *out)
{
    *out << s.what;
}

class StopsAt : public testing::TestWithParam<Stop>
{
};

TEST_P(StopsAt, TheInstructionThatFaults)
{
    const Stop &s = GetParam();
    host::Machine machine;
    // place_code returns the guest address the bytes went to. The expected message is built from
    // it, so the test does not depend on where the code area lies.
    const uint32_t code = machine.place_code(s.code.data(), uint32_t(s.code.size()));
    try {
        // Every row must fault, so reaching the next line means the code returned.
        machine.call(code, Convention::Stdcall, {}, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        // An exact match: the row's message, then " at ", then host::hex of the faulting address.
        EXPECT_EQ(e.what(), std::string(s.message) + " at " + host::hex(code + s.offset));
    }
    // The machine is still sound.
    const uint8_t answer[] = {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3}; // mov eax,5; ret
    // A fault must leave the same Machine able to place and run new code. The returned eax of 5
    // shows that a later call works.
    EXPECT_EQ(machine.call(machine.place_code(answer, sizeof answer), Convention::Cdecl, {}, Returns::Int).eax, 5u);
}

// The two expected message texts. Here "syscall" and the two untranslatable starts expect
// `invalid`, and all the other rows expect `privileged`.
const char *const privileged = "privileged instruction or protection fault";
const char *const invalid = "invalid instruction";

INSTANTIATE_TEST_SUITE_P(
    RingThree, StopsAt,
    testing::Values(Stop{"mov dr7", {0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x23, 0xF8}, 5, privileged},
                    Stop{"mov cr0", {0x0F, 0x20, 0xC0, 0x24, 0xFE, 0x0F, 0x22, 0xC0}, 0, privileged},
                    Stop{"mov cr2", {0x0F, 0x22, 0xD0}, 0, privileged},
                    Stop{"mov cr8", {0x90, 0xF0, 0x0F, 0x22, 0xC0}, 1, privileged},
                    Stop{"invlpg", {0x0F, 0x01, 0x38}, 0, privileged}, Stop{"cli", {0x90, 0xFA}, 1, privileged},
                    Stop{"hlt", {0xF4}, 0, privileged}, Stop{"in", {0x90, 0xEC}, 1, privileged},
                    Stop{"out", {0x90, 0xEE}, 1, privileged}, Stop{"insb", {0x89, 0xE7, 0x6C}, 2, privileged},
                    Stop{"syscall", {0x90, 0x0F, 0x05}, 1, invalid},
                    Stop{"sysenter", {0x90, 0x0F, 0x34}, 1, privileged},
                    Stop{"call far eax at the start", {0xFF, 0xD8}, 0, invalid},
                    Stop{"lock cmpsd at the start", {0xF0, 0xA7}, 0, invalid}),
    row_name);

// ---------------------------------------------------------------------------
// Runs end at their time limit, whatever their instructions cost.

struct Slow {
    const char *what;
    Bytes code;
};

void PrintTo(const Slow &s, std::ostream *out)
{
    *out << s.what;
}

class EndsAtItsTimeLimit : public testing::TestWithParam<Slow>
{
};

TEST_P(EndsAtItsTimeLimit, Loop)
{
    host::MachineOptions options;
    // A budget of 2^40 instructions is far out of reach in 200 ms, so only the time limit can end
    // these loops.
    options.instruction_budget = uint64_t(1) << 40;
    // It appears in the error text as "0.2 s".
    options.time_limit = std::chrono::milliseconds(200);
    host::Machine machine(options);
    const Bytes &code = GetParam().code;
    const uint32_t address = machine.place_code(code.data(), uint32_t(code.size()));
    try {
        machine.call(address, Convention::Stdcall, {}, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        // rfind(prefix, 0) == 0 is a starts-with test. The address after "0x" depends on where in
        // the loop the run was stopped.
        EXPECT_EQ(std::string(e.what()).rfind("stopped after 0.2 s (at 0x", 0), 0u) << e.what();
    }
}

// The cost of one pass ranges from a single jump to a full state save and restore. The limit must
// hold in each case.
INSTANTIATE_TEST_SUITE_P(
    Loops, EndsAtItsTimeLimit,
    testing::Values(Slow{"jmp to itself", {0xEB, 0xFE}},
                    // pushad; popad; jmp back
                    Slow{"pushad and popad", {0x60, 0x61, 0xEB, 0xFC}},
                    // fld1; fbstp [esp-16]; jmp back
                    Slow{"fbstp", {0xD9, 0xE8, 0xDF, 0x74, 0x24, 0xF0, 0xEB, 0xF8}},
                    // fxsave [esp-524]; fxrstor [esp-524]; jmp back (the area is 16-byte aligned: esp ends in c)
                    Slow{"fxsave and fxrstor",
                         {0x0F, 0xAE, 0x84, 0x24, 0xF4, 0xFD, 0xFF, 0xFF, 0x0F, 0xAE, 0x8C, 0x24, 0xF4, 0xFD, 0xFF,
                          0xFF, 0xEB, 0xEE}}),
    row_name);

TEST(Containment, AnEndlessEntryEndsTheLoadAtItsTimeLimit)
{
    DamagedDll dll;
    dll.set_entry({0xEB, 0xFE}); // jmp $
    host::MachineOptions options;
    // With the notification budget also set out of reach, the 200 ms limit is what must end the
    // entry's endless loop.
    options.notification_budget = uint64_t(1) << 40;
    options.time_limit = std::chrono::milliseconds(200);
    host::Machine machine(options);
    try {
        // Loading runs the DLL entry for process attach. The endless entry must come out as a
        // LoadError that names the file and the step.
        machine.load(host::PeImage::parse(dll.bytes, "endless.dll"));
        FAIL() << "loaded";
    } catch (const host::LoadError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("endless.dll: DLL entry for process attach: stopped after 0.2 s", 0), 0u)
            << e.what();
    }
}

// ---------------------------------------------------------------------------
// Encodings the engine cannot translate, where the host starts a run of the
// library's code: refused as the processor refuses them.

struct Start {
    const char *what;
    // Writes the code into a fresh DamagedDll at one of the places where the host starts a run.
    std::function<void(DamagedDll &, const Bytes &)> place;
    // Whether the placed code runs during load. When true, load itself must throw.
    bool at_load;
    // The text the error must begin with, before ": invalid instruction at 0x".
    const char *step;
};

void PrintTo(const Start &s, std::ostream *out)
{
    *out << s.what;
}

class RefusesUntranslatableCode : public testing::TestWithParam<Start>
{
};

TEST_P(RefusesUntranslatableCode, Where)
{
    const Start &s = GetParam();
    // Each encoding gets its own fresh DLL and Machine, so one refusal cannot affect the next.
    for (const Bytes &code : {Bytes{0xFF, 0xD8}, Bytes{0x66, 0xFF, 0xEF}, Bytes{0xF0, 0xA7}, Bytes{0xF0, 0x39, 0x07},
                              Bytes{0xF0, 0x81, 0x3F, 0x01, 0x00, 0x00, 0x00}}) {
        DamagedDll dll;
        s.place(dll, code);
        host::Machine machine;
        try {
            const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "untranslatable.dll"));
            // ASSERT leaves the whole test body, so a load that wrongly succeeds also ends the
            // loop over encodings.
            ASSERT_FALSE(s.at_load) << "loaded";
            // Export code runs only when called, so for that row the call is what must fail.
            machine.call(module, "CorvaneRecalc", Convention::Stdcall, sample_count, Returns::Int);
            FAIL() << "returned";
        } catch (const std::runtime_error &e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(std::string(s.step) + ": invalid instruction at 0x", 0), 0u) << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusesUntranslatableCode,
                         testing::Values(Start{"entry", [](DamagedDll &d, const Bytes &code) { d.set_entry(code); },
                                               true, "untranslatable.dll: DLL entry for process attach"},
                                         Start{"TLS callback",
                                               [](DamagedDll &d, const Bytes &code) { d.set_tls_callbacks(1, code); },
                                               true, "untranslatable.dll: TLS callback 1 for process attach"},
                                         Start{"export",
                                               [](DamagedDll &d, const Bytes &code) {
                                                   // The export's RVA is mapped to its file offset, and
                                                   // the code overwrites the start of CorvaneRecalc
                                                   // there.
                                                   d.put(d.at_rva(d.export_rva("CorvaneRecalc")), code);
                                               },
                                               false, "untranslatable.dll!CorvaneRecalc"}),
                         row_name);

// ---------------------------------------------------------------------------

// The host's code area is not there unless a test places code, and the
// library cannot write code into it when it is.
TEST(Containment, TheTestCodeAreaIsNeitherMappedNorWritableByTheLibrary)
{
    // mov dword [test_code_base], 0xC3; ret 36
    const uint32_t target = host::layout::test_code_base;
    // The bytes are built at run time so that the address field holds test_code_base, lowest byte
    // first. The "ret 36" matches CorvaneRecalc's stdcall arguments: one int32_t and four doubles,
    // 4 + 4 × 8 = 36 bytes.
    const Bytes write_code = {0xC7,
                              0x05,
                              uint8_t(target),
                              uint8_t(target >> 8),
                              uint8_t(target >> 16),
                              uint8_t(target >> 24),
                              0xC3,
                              0,
                              0,
                              0,
                              0xC2,
                              0x24,
                              0x00};
    DamagedDll dll;
    // The library's own export becomes the writer, so the store is made by library code and not by
    // test-placed code.
    dll.put(dll.at_rva(dll.export_rva("CorvaneRecalc")), write_code);
    host::Machine machine;
    const host::Module module = machine.load(host::PeImage::parse(dll.bytes, "writer.dll"));
    // The message is looked for anywhere in the error text, not only as a prefix.
    const auto fails_with = [&](const std::string &message) {
        try {
            machine.call(module, "CorvaneRecalc", Convention::Stdcall, sample_count, Returns::Int);
            ADD_FAILURE() << "returned";
        } catch (const host::CallError &e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    };
    // No code has been placed yet, so the target page is still unmapped.
    fails_with("write to unmapped memory at " + host::hex(target));
    const uint8_t ret[] = {0xC3};
    // The first placed code lands exactly at test_code_base, the store's target. The second check
    // therefore meets a mapped page.
    ASSERT_EQ(machine.place_code(ret, sizeof ret), target);
    // The page is now mapped, but the library's store finds it read-only.
    fails_with("write to read-only memory at " + host::hex(target));
}

// ---------------------------------------------------------------------------

// What a handler throws inside the engine's callback comes out of run(),
// and the emulator goes on working.
TEST(Containment, AnExceptionInAHandlerComesOutOfTheRun)
{
    struct Thrown {
    };
    host::Emulator emulator(0x027F, 0x1F80);
    // The handler throws a type that the engine knows nothing of.
    emulator.on_interrupt([](uint32_t, uint32_t) { throw Thrown{}; });
    // protect adds execute permission to a page that is already mapped.
    const uint32_t code = host::layout::stack_base; // any mapped page, made executable
    emulator.protect(code, host::layout::page, host::readable | host::writable | host::executable);
    // The run's end address, code + 2, is where the end_of_run bytes are written, right after the
    // interrupt.
    const uint8_t interrupt_then_end[] = {0xCD, 0x82, host::end_of_run[0], host::end_of_run[1]};
    emulator.write(code, interrupt_then_end, sizeof interrupt_then_end);
    // Each run is given its own budget of 100 and one second. The second run below starts a new
    // one.
    emulator.start_budget(100, std::chrono::seconds(1));
    // The handler's exception comes out of run() with its own type.
    EXPECT_THROW(emulator.run(code, code + 2), Thrown);
    // The throwing handler is replaced by one that does nothing, on the same emulator.
    emulator.on_interrupt([](uint32_t, uint32_t) {});
    emulator.start_budget(100, std::chrono::seconds(1));
    // The same emulator now completes the run and returns 1. This shows that the exception left it
    // usable.
    EXPECT_EQ(emulator.run(code, code + 2), 1u);
}

} // namespace
