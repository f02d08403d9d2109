#include "emulator.h"

#include "invalid_instruction.h"
#include "text.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>

namespace host
{

namespace
{

// Selectors into the GDT below. The library's code runs at ring 3, as a
// Windows thread does, so that privileged instructions fault; the ring 0
// entries serve only the few instructions that lower the privilege.
constexpr uint16_t selector_kernel_data = 0x10;
constexpr uint16_t selector_user_code = 0x18 | 3;
constexpr uint16_t selector_user_data = 0x20 | 3;
constexpr uint16_t selector_teb = 0x28 | 3;

constexpr uint8_t access_kernel_code = 0x9B; // present, ring 0, execute/read
constexpr uint8_t access_kernel_data = 0x93; // present, ring 0, read/write
constexpr uint8_t access_user_code = 0xFB;   // present, ring 3, execute/read
constexpr uint8_t access_user_data = 0xF3;   // present, ring 3, read/write

constexpr uint32_t user_eflags = 0x202; // interrupts enabled, I/O privilege 0

// run() gives the engine an end it never reaches: see end_of_run.
constexpr uint64_t never_reached = 0xFFFFFFFF;

// A flat 32-bit segment descriptor with 4 KiB granularity.
uint64_t segment_descriptor(uint32_t base, uint32_t limit_pages, uint8_t access)
{
    uint64_t d = limit_pages & 0xFFFF;
    d |= uint64_t(base & 0xFFFFFF) << 16;
    d |= uint64_t(access) << 40;
    d |= uint64_t((limit_pages >> 16) & 0xF) << 48;
    d |= uint64_t(0xC) << 52; // 4 KiB granularity, 32-bit
    d |= uint64_t(base >> 24) << 56;
    return d;
}

struct Closer {
    void operator()(uc_engine *uc) const { uc_close(uc); }
};

// What a faulting access was, in words.
std::string describe_access(uc_mem_type type)
{
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED:
        return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED:
        return "jump to unmapped memory";
    case UC_MEM_READ_PROT:
        return "read of unreadable memory";
    case UC_MEM_WRITE_PROT:
        return "write to read-only memory";
    case UC_MEM_FETCH_PROT:
        return "jump to non-executable memory";
    default:
        return "memory access";
    }
}

int engine_register(Register r)
{
    switch (r) {
    case Register::eax:
        return UC_X86_REG_EAX;
    case Register::ecx:
        return UC_X86_REG_ECX;
    case Register::esp:
        return UC_X86_REG_ESP;
    case Register::ebp:
        return UC_X86_REG_EBP;
    case Register::eip:
        return UC_X86_REG_EIP;
    case Register::cs:
        return UC_X86_REG_CS;
    case Register::ss:
        return UC_X86_REG_SS;
    case Register::mxcsr:
        return UC_X86_REG_MXCSR;
    }
    throw CallError("no such register");
}

int engine_register(X87Register r)
{
    switch (r) {
    case X87Register::control_word:
        return UC_X86_REG_FPCW;
    case X87Register::status_word:
        return UC_X86_REG_FPSW;
    case X87Register::tag_word:
        return UC_X86_REG_FPTAG;
    }
    throw CallError("no such x87 register");
}

// The engine's page permissions for a Protection, and back.
uint32_t engine_protection(uint32_t protection)
{
    return (protection & readable ? uint32_t(UC_PROT_READ) : 0u) |
           (protection & writable ? uint32_t(UC_PROT_WRITE) : 0u) |
           (protection & executable ? uint32_t(UC_PROT_EXEC) : 0u);
}

uint32_t protection_of(uint32_t permissions)
{
    return (permissions & UC_PROT_READ ? uint32_t(readable) : 0u) |
           (permissions & UC_PROT_WRITE ? uint32_t(writable) : 0u) |
           (permissions & UC_PROT_EXEC ? uint32_t(executable) : 0u);
}

} // namespace

std::string describe_interrupt(uint32_t number, uint32_t eip)
{
    switch (number) {
    case 0:
        return "division by zero at " + hex(eip);
    case 6:
        return "invalid instruction at " + hex(eip);
    case 13:
        return "privileged instruction or protection fault at " + hex(eip);
    default:
        return "interrupt " + std::to_string(number) + " at " + hex(eip);
    }
}

struct Emulator::Engine {
    std::unique_ptr<uc_engine, Closer> uc;
    uint32_t heap_next = layout::heap_base;
    uint32_t test_code_next = layout::test_code_base; // the area is mapped once this moves
    std::function<void(uint32_t, uint32_t)> interrupt_handler;
    std::optional<std::string> stop_message;
    std::optional<std::string> fault; // the access that stopped the run
    std::exception_ptr hook_failure;  // thrown inside a hook, rethrown after the run
    uint32_t run_end = 0;             // where the current run is to end
    std::optional<uint32_t> ended_at; // where an end_of_run stopped it
    std::chrono::milliseconds time_limit{0};
    std::chrono::steady_clock::time_point deadline;
    uint64_t budget = 0;
    uint64_t executed = 0; // instructions since start_budget
    uint64_t charged = 0;  // other work since start_budget, in instructions
    bool budget_exhausted = false;
    // The engine's own timeout starts and joins a thread on every run, a
    // quarter of a millisecond each: the hooks read the clock instead, often
    // enough that even the slowest instructions (fxsave, a locked
    // cmpxchg8b, a microsecond or so) pass the deadline by a few
    // milliseconds at most.
    static constexpr uint32_t clock_check_interval = 4096;
    uint32_t since_clock_check = 0;
    bool timed_out = false;
    // The bytes of executable pages unmapped since anything was mapped and
    // settled there, which the code translated from them matches.
    std::map<uint32_t, std::vector<uint8_t>> retired_code;

    void check(uc_err err, const std::string &what)
    {
        if (err != UC_ERR_OK)
            throw CallError(what + ": " + uc_strerror(err));
    }

    // The engine's callbacks are C: nothing may unwind through them. What a
    // hook throws is kept, the run stopped, and the exception rethrown once
    // the engine has returned.
    template <typename F> void guard(F &&f)
    {
        try {
            f();
        } catch (...) {
            if (!hook_failure)
                hook_failure = std::current_exception();
            uc_emu_stop(uc.get());
        }
    }

    std::string time_limit_message() const;

    // Stops the run once what it has spent is past the budget, or, every
    // clock_check_interval instructions, once it is past its deadline.
    bool stop_if_over_budget()
    {
        if (executed + charged > budget) {
            budget_exhausted = true;
            uc_emu_stop(uc.get());
            return true;
        }
        if (++since_clock_check < clock_check_interval)
            return false;
        since_clock_check = 0;
        if (std::chrono::steady_clock::now() < deadline)
            return false;
        timed_out = true;
        uc_emu_stop(uc.get());
        return true;
    }

    // The engine's callbacks, with this as their user data.
    static void on_code(uc_engine *, uint64_t address, uint32_t size, void *user_data);
    static bool on_invalid_memory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                                  void *user_data);
    static void on_any_interrupt(uc_engine *uc, uint32_t number, void *user_data);
    static uint32_t on_port_access(uc_engine *uc, uint32_t port, int size, void *user_data);
    static void on_port_write(uc_engine *uc, uint32_t port, int size, uint32_t value, void *user_data);
    static void on_syscall(uc_engine *uc, void *user_data);
    static void on_sysenter(uc_engine *uc, void *user_data);
};

// Every instruction is counted against the budget; past it the run stops.
void Emulator::Engine::on_code(uc_engine *, uint64_t address, uint32_t, void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    if (address == engine->run_end) // the host's, not the run's
        return;
    ++engine->executed;
    if (engine->stop_if_over_budget())
        --engine->executed; // it does not run
}

bool Emulator::Engine::on_invalid_memory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                                         void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    engine->guard([&] {
        engine->fault =
            describe_access(type) + " at " + hex(uint32_t(address)) + " (" + std::to_string(size) + " bytes)";
    });
    return false;
}

static uint32_t current_eip(uc_engine *uc)
{
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    return eip;
}

void Emulator::Engine::on_any_interrupt(uc_engine *uc, uint32_t number, void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    if (number == end_of_run_interrupt) {
        engine->ended_at = current_eip(uc) - sizeof end_of_run;
        uc_emu_stop(uc);
        return;
    }
    engine->guard([&] {
        const uint32_t eip = current_eip(uc);
        if (engine->interrupt_handler)
            engine->interrupt_handler(number, eip);
        else
            engine->stop_message = describe_interrupt(number, eip);
    });
    if (!engine->interrupt_handler)
        uc_emu_stop(uc);
}

// in and out: the value read is 0, and the run stops at the instruction.
uint32_t Emulator::Engine::on_port_access(uc_engine *uc, uint32_t, int, void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    engine->guard([&] { engine->stop_message = describe_interrupt(13, current_eip(uc)); });
    uc_emu_stop(uc);
    return 0;
}

void Emulator::Engine::on_port_write(uc_engine *uc, uint32_t port, int size, uint32_t, void *user_data)
{
    on_port_access(uc, port, size, user_data);
}

// syscall is invalid in 32-bit code; sysenter faults for want of a target.
void Emulator::Engine::on_syscall(uc_engine *uc, void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    engine->guard([&] { engine->stop_message = describe_interrupt(6, current_eip(uc)); });
    uc_emu_stop(uc);
}

void Emulator::Engine::on_sysenter(uc_engine *uc, void *user_data)
{
    auto *engine = static_cast<Emulator::Engine *>(user_data);
    engine->guard([&] { engine->stop_message = describe_interrupt(13, current_eip(uc)); });
    uc_emu_stop(uc);
}

Emulator::Emulator(uint16_t x87_control_word, uint32_t mxcsr) : engine_(std::make_unique<Engine>())
{
    Engine &e = *engine_;
    uc_engine *uc = nullptr;
    e.check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "opening the emulator");
    e.uc.reset(uc);

    using namespace layout;
    map(system_base, code_base - system_base, readable | writable);
    map(code_base, data_imports - code_base, readable | executable);
    map(data_imports, system_end - data_imports, readable | writable);
    map(stack_base, stack_top - stack_base, readable | writable);
    map(heap_base, heap_end - heap_base, readable | writable);

    uc_hook hook;
    e.check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(Engine::on_any_interrupt), &e, 1, 0),
            "interrupt hook");
    e.check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Engine::on_code), &e, 1, 0),
            "instruction hook");
    e.check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(Engine::on_invalid_memory), &e, 1, 0),
            "memory hook");
    // The engine checks I/O privilege neither for in and out nor for the
    // fast system calls: hooks stop them where the processor would fault.
    const std::pair<int, void *> instructions_that_fault[] = {
        {UC_X86_INS_IN, reinterpret_cast<void *>(Engine::on_port_access)},
        {UC_X86_INS_OUT, reinterpret_cast<void *>(Engine::on_port_write)},
        {UC_X86_INS_SYSCALL, reinterpret_cast<void *>(Engine::on_syscall)},
        {UC_X86_INS_SYSENTER, reinterpret_cast<void *>(Engine::on_sysenter)},
    };
    for (const auto &[instruction, callback] : instructions_that_fault)
        e.check(uc_hook_add(uc, &hook, UC_HOOK_INSN, callback, &e, 1, 0, instruction), "instruction hook");

    const uint64_t gdt_entries[] = {
        0,
        segment_descriptor(0, 0xFFFFF, access_kernel_code),
        segment_descriptor(0, 0xFFFFF, access_kernel_data),
        segment_descriptor(0, 0xFFFFF, access_user_code),
        segment_descriptor(0, 0xFFFFF, access_user_data),
        segment_descriptor(teb, 0, access_user_data), // FS: the TEB
    };
    write(gdt, gdt_entries, sizeof gdt_entries);
    uc_x86_mmr gdtr{};
    gdtr.base = gdt;
    gdtr.limit = sizeof gdt_entries - 1;
    e.check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "GDTR");
    set_reg(Register::ss, selector_kernel_data);
    set_reg(Register::esp, stack_top);
    enter_user_mode();

    // The TEB up to its PEB pointer: the NT_TIB, then the fields the
    // run-time reads (the TLS array at 0x2C, the PEB at 0x30).
    const uint32_t tib[13] = {0xFFFFFFFF, stack_top, stack_base, 0, 0, 0, teb, 0, 0, 0, 0, tls_array, peb};
    write(teb, tib, sizeof tib);

    // A fresh engine has every x87 register tagged in use and all
    // exceptions unmasked: start as a new Windows thread does instead.
    set_x87(X87Register::tag_word, 0xFFFF);
    set_x87(X87Register::status_word, 0);
    set_x87(X87Register::control_word, x87_control_word);
    set_reg(Register::mxcsr, mxcsr);
}

// The engine starts at ring 0, and a segment register written from outside
// cannot lower the privilege: only an iretd can. These few bytes load the
// user data segments and return to ring 3 at `landing`; the processor stays
// there for every later run.
void Emulator::enter_user_mode()
{
    using namespace layout;
    const uint32_t landing = user_mode_entry + 40;
    uint8_t code[] = {
        0x66,
        0xB8,
        uint8_t(selector_user_data),
        0, // mov ax, user data
        0x8E,
        0xD8, // mov ds, ax
        0x8E,
        0xC0, // mov es, ax
        0x8E,
        0xE8, // mov gs, ax
        0x66,
        0xB8,
        uint8_t(selector_teb),
        0, // mov ax, TEB
        0x8E,
        0xE0, // mov fs, ax
        0x6A,
        uint8_t(selector_user_data), // push ss
        0x68,
        0,
        0,
        0,
        0, // push esp (stack_top)
        0x68,
        0,
        0,
        0,
        0, // push eflags
        0x6A,
        uint8_t(selector_user_code), // push cs
        0x68,
        0,
        0,
        0,
        0,    // push eip (landing)
        0xCF, // iretd
    };
    static_assert(sizeof code <= 40, "the landing follows the code");
    const auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            code[at + i] = uint8_t(value >> (8 * i));
    };
    put32(19, stack_top);
    put32(24, user_eflags);
    put32(31, landing);
    write(user_mode_entry, code, sizeof code);
    start_budget(16, std::chrono::seconds(1));
    engine_->check(uc_emu_start(engine_->uc.get(), user_mode_entry, landing, 0, 0), "entering user mode");
    if (reg(Register::cs) != selector_user_code)
        throw CallError("entering user mode: the code segment is " + hex(reg(Register::cs)));
}

Emulator::~Emulator() = default;

void Emulator::map(uint32_t address, uint32_t size, uint32_t protection)
{
    engine_->check(uc_mem_map(engine_->uc.get(), address, size, engine_protection(protection)),
                   "mapping " + hex(address));
}

void Emulator::protect(uint32_t address, uint32_t size, uint32_t protection)
{
    engine_->check(uc_mem_protect(engine_->uc.get(), address, size, engine_protection(protection)),
                   "protecting " + hex(address));
}

// The engine keeps code it has translated after the memory goes, and a
// module later mapped there would run it. Dropping it here would cost the
// engine space for good: it never reuses the space of dropped code, so a
// library loaded and unloaded in a loop would translate its start-up into
// new space each time. So the bytes of the executable pages are kept
// instead, and settle_code drops the code only where the next module's
// bytes differ or can be written.
void Emulator::unmap(uint32_t address, uint32_t size)
{
    for (const MappedRange &range : mapped_ranges()) {
        const uint32_t begin = std::max(range.begin, address);
        const uint64_t end = std::min<uint64_t>(range.end, uint64_t(address) + size);
        if (!(range.protection & executable))
            continue;
        for (uint64_t page = begin; page < end; page += layout::page)
            if (!engine_->retired_code.count(uint32_t(page)))
                engine_->retired_code[uint32_t(page)] = read(uint32_t(page), layout::page);
    }
    engine_->check(uc_mem_unmap(engine_->uc.get(), address, size), "unmapping " + hex(address));
}

void Emulator::write_as_thread(uint32_t address, const void *data, uint32_t size)
{
    const std::vector<MappedRange> ranges = mapped_ranges();
    for (uint64_t at = address; at < uint64_t(address) + size;) {
        const auto range = range_from(ranges, at);
        if (range == ranges.end() || range->begin > at)
            throw CallError(describe_access(UC_MEM_WRITE_UNMAPPED) + " at " + hex(uint32_t(at)));
        if (!(range->protection & writable))
            throw CallError(describe_access(UC_MEM_WRITE_PROT) + " at " + hex(uint32_t(at)));
        at = range->end;
    }
    write(address, data, size);
}

uint32_t Emulator::read32(uint32_t address)
{
    uint32_t value = 0;
    engine_->check(uc_mem_read(engine_->uc.get(), address, &value, 4), "reading " + hex(address));
    return value;
}

void Emulator::write32(uint32_t address, uint32_t value)
{
    write(address, &value, 4);
}

std::vector<uint8_t> Emulator::read(uint32_t address, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    engine_->check(uc_mem_read(engine_->uc.get(), address, bytes.data(), size), "reading " + hex(address));
    return bytes;
}

void Emulator::write(uint32_t address, const void *data, uint32_t size)
{
    engine_->check(uc_mem_write(engine_->uc.get(), address, data, size), "writing " + hex(address));
}

// A block is cleared when handed out, not taken as mapped: heap may have
// been given back, and a library can write to memory nobody has been given.
uint32_t Emulator::take(uint32_t &next, uint32_t end, uint32_t size, const char *area)
{
    const uint32_t block = next;
    if (size > end - block)
        throw CallError(std::string("the emulated ") + area + " is exhausted");
    next = layout::align_up(block + size, 16);
    const std::vector<uint8_t> zeros(size);
    write(block, zeros.data(), size);
    return block;
}

uint32_t Emulator::allocate(uint32_t size)
{
    return take(engine_->heap_next, layout::heap_end, size, "heap");
}

// Mapped on first use, and never writable by the emulated code: a library
// must not find an area it can write code to and run it.
uint32_t Emulator::allocate_code(uint32_t size)
{
    if (engine_->test_code_next == layout::test_code_base)
        map(layout::test_code_base, layout::test_code_end - layout::test_code_base, readable | executable);
    return take(engine_->test_code_next, layout::test_code_end, size, "code area");
}

uint32_t Emulator::heap_mark() const
{
    return engine_->heap_next;
}

void Emulator::give_back_heap(uint32_t mark)
{
    engine_->heap_next = mark;
}

uint32_t Emulator::reg(Register r)
{
    uint32_t value = 0;
    engine_->check(uc_reg_read(engine_->uc.get(), engine_register(r), &value), "reading a register");
    return value;
}

void Emulator::set_reg(Register r, uint32_t value)
{
    engine_->check(uc_reg_write(engine_->uc.get(), engine_register(r), &value), "writing a register");
}

uint16_t Emulator::x87(X87Register r)
{
    uint16_t value = 0;
    engine_->check(uc_reg_read(engine_->uc.get(), engine_register(r), &value), "reading an x87 register");
    return value;
}

void Emulator::set_x87(X87Register r, uint16_t value)
{
    engine_->check(uc_reg_write(engine_->uc.get(), engine_register(r), &value), "writing an x87 register");
}

void Emulator::on_interrupt(std::function<void(uint32_t, uint32_t)> handler)
{
    engine_->interrupt_handler = std::move(handler);
}

void Emulator::stop_with(std::string message)
{
    if (!engine_->stop_message)
        engine_->stop_message = std::move(message);
    uc_emu_stop(engine_->uc.get());
}

void Emulator::start_budget(uint64_t instructions, std::chrono::milliseconds time_limit)
{
    engine_->budget = instructions;
    engine_->executed = 0;
    engine_->charged = 0;
    engine_->time_limit = time_limit;
    engine_->deadline = std::chrono::steady_clock::now() + time_limit;
}

bool Emulator::charge(uint64_t instructions)
{
    engine_->charged += instructions;
    return !engine_->stop_if_over_budget();
}

std::string Emulator::Engine::time_limit_message() const
{
    char text[64];
    std::snprintf(text, sizeof text, "stopped after %g s", std::chrono::duration<double>(time_limit).count());
    return text;
}

uint64_t Emulator::run(uint32_t begin, uint32_t until)
{
    Engine &e = *engine_;
    e.stop_message.reset();
    e.fault.reset();
    e.hook_failure = nullptr;
    e.ended_at.reset();
    e.run_end = until;
    e.budget_exhausted = false;
    e.timed_out = false;
    const uint64_t executed_before = e.executed;
    if (const auto invalid = invalid_instruction_at(begin))
        throw CallError(*invalid);
    if (std::chrono::steady_clock::now() >= e.deadline)
        throw CallError(e.time_limit_message());
    const uc_err err = uc_emu_start(e.uc.get(), begin, never_reached, 0, 0);
    if (e.hook_failure)
        std::rethrow_exception(e.hook_failure);
    const uint32_t eip = reg(Register::eip);
    if (e.stop_message)
        throw CallError(*e.stop_message);
    if (err != UC_ERR_OK) {
        const std::string what = e.fault ? *e.fault : uc_strerror(err);
        throw CallError("stopped at " + hex(eip) + ": " + what);
    }
    if (e.budget_exhausted)
        throw CallError("ran past its budget of " + std::to_string(e.budget) + " instructions (at " + hex(eip) + ")");
    if (e.ended_at == until)
        return e.executed - executed_before;
    if (e.timed_out)
        throw CallError(e.time_limit_message() + " (at " + hex(eip) + ")");
    throw CallError("stopped at " + hex(e.ended_at.value_or(eip)) + " before its end");
}

// The engine aborts the whole process while translating a few encodings that
// the processor rejects with an invalid-opcode fault: a far call or far jump
// through a register (FF /3, FF /5 with a register operand) and a LOCK prefix
// on an instruction that cannot take one. A run that would start on one is
// refused here; elsewhere in the code only a process of its own survives
// them.
std::optional<std::string> Emulator::invalid_instruction_at(uint32_t address)
{
    uint8_t bytes[15] = {};
    uint32_t got = 0;
    while (got < sizeof bytes && uc_mem_read(engine_->uc.get(), address + got, &bytes[got], 1) == UC_ERR_OK)
        ++got;
    if (!x86::rejected_by_processor(bytes, got))
        return std::nullopt;
    return describe_interrupt(6, address);
}

std::vector<Emulator::MappedRange>::const_iterator Emulator::range_from(const std::vector<MappedRange> &ranges,
                                                                        uint64_t address)
{
    return std::find_if(ranges.begin(), ranges.end(), [&](const MappedRange &r) { return address < r.end; });
}

std::vector<Emulator::MappedRange> Emulator::mapped_ranges()
{
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    engine_->check(uc_mem_regions(engine_->uc.get(), &regions, &count), "listing the mapped memory");
    const std::unique_ptr<uc_mem_region, uc_err (*)(void *)> owned(regions, uc_free);
    std::vector<MappedRange> ranges;
    for (uint32_t i = 0; i < count; ++i)
        ranges.push_back({uint32_t(regions[i].begin), uint32_t(regions[i].end + 1), protection_of(regions[i].perms)});
    std::sort(ranges.begin(), ranges.end(),
              [](const MappedRange &a, const MappedRange &b) { return a.begin < b.begin; });
    // Areas mapped one after the other are listed apart: join them where
    // their protection is the same.
    std::vector<MappedRange> joined;
    for (const MappedRange &range : ranges) {
        if (!joined.empty() && joined.back().end == range.begin && joined.back().protection == range.protection)
            joined.back().end = range.end;
        else
            joined.push_back(range);
    }
    return joined;
}

// Within a run the engine keeps code translated from a page that is no
// longer executable. And changing part of a mapped area gives the whole
// area new host memory, by which the engine finds the code it translated,
// so that dropping it afterwards misses it. So the code translated from
// every area the change touches goes first. The change then passes through
// the opposite write permission, which makes the engine drop the access
// rights it cached for the pages.
void Emulator::change_protection(uint32_t address, uint32_t size, uint32_t protection)
{
    for (const MappedRange &range : mapped_ranges()) {
        if (range.end <= address || range.begin >= uint64_t(address) + size)
            continue;
        for (uint64_t page = range.begin; page < range.end; page += layout::page)
            engine_->check(uc_ctl_remove_cache(engine_->uc.get(), page, page + layout::page),
                           "dropping translated code at " + hex(uint32_t(page)));
    }
    protect(address, size, protection ^ writable);
    protect(address, size, protection);
}

// Code translated from a page that was unmapped runs again only where the
// page now holds the same bytes and cannot be written.
void Emulator::settle_code(uint32_t address, uint32_t size)
{
    const std::vector<MappedRange> ranges = mapped_ranges();
    for (uint64_t page = address; page < uint64_t(address) + size; page += layout::page) {
        const auto retired = engine_->retired_code.find(uint32_t(page));
        if (retired == engine_->retired_code.end())
            continue;
        const auto holding = range_from(ranges, page);
        const bool writable_now = holding != ranges.end() && holding->begin <= page && (holding->protection & writable);
        if (writable_now || retired->second != read(uint32_t(page), layout::page))
            engine_->check(uc_ctl_remove_cache(engine_->uc.get(), page, page + layout::page),
                           "dropping translated code at " + hex(uint32_t(page)));
        engine_->retired_code.erase(retired);
    }
}

} // namespace host
