// One emulated 32-bit x86 thread at ring 3: the engine, its memory with the
// protection each area has on Windows, its registers, and runs bounded by
// an instruction budget and a time limit. Every stop other than the end of
// run the host placed is a CallError that says what stopped it and where.
// Only this wrapper sees the engine itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host
{

// A run that faulted, called something without a stand-in behaviour, or
// ran past its instruction budget or its time limit.
class CallError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Where things live in the emulated address space. Page 0 stays unmapped so
// that null pointers fault.
namespace layout
{
constexpr uint32_t page = 0x1000;
constexpr uint32_t system_base = 0x1000; // GDT, TEB, PEB, TLS array, results
constexpr uint32_t gdt = 0x1000;
constexpr uint32_t teb = 0x2000;
constexpr uint32_t peb = 0x2800;
constexpr uint32_t tls_array = 0x3000;
constexpr uint32_t tls_slots = 64;
constexpr uint32_t result = 0x3F00;          // where the store stub puts ST(0)
constexpr uint32_t code_base = 0x4000;       // read and execute: the host's stubs, then the stand-ins
constexpr uint32_t return_address = 0x4000;  // calls return here and stop
constexpr uint32_t store_result = 0x4010;    // pops ST(0) to `result`, then stops
constexpr uint32_t user_mode_entry = 0x4100; // run once, to reach ring 3
constexpr uint32_t stand_ins = 0x5000;
constexpr uint32_t data_imports = 0x9000; // read and write again, to system_end
constexpr uint32_t system_end = 0x10000;
constexpr uint32_t stack_base = 0x00100000;
constexpr uint32_t stack_top = 0x00200000;
constexpr uint32_t heap_base = 0x00200000;
constexpr uint32_t heap_end = 0x01200000;
constexpr uint32_t test_code_base = 0x01200000; // read and execute, mapped when a test places code
constexpr uint32_t test_code_end = 0x01300000;
constexpr uint32_t user_end = 0x80000000; // the kernel's half starts here

// `value` rounded up to a multiple of `alignment`, a power of two.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}
} // namespace layout

// int 0x81: the two bytes that end a run where they stand, placed by the
// host where its runs return to. Given an end address instead, the engine
// would translate the code there anew on every run and keep it, about 300
// bytes a run.
constexpr uint8_t end_of_run_interrupt = 0x81;
constexpr uint8_t end_of_run[] = {0xCD, end_of_run_interrupt};

// What stopped a run at an interrupt or processor fault, in words.
std::string describe_interrupt(uint32_t number, uint32_t eip);

enum Protection : uint32_t { no_access = 0, readable = 1, writable = 2, executable = 4 };

// The registers the host reads and writes: 32 bits each, but for the
// segment selectors.
enum class Register { eax, ecx, esp, ebp, eip, cs, ss, mxcsr };
// The x87 control, status and tag words, 16 bits each.
enum class X87Register { control_word, status_word, tag_word };

class Emulator
{
  public:
    // Opens the engine and maps the host's areas: system, stack and heap.
    // Registers start as a new Windows thread has them, at ring 3.
    Emulator(uint16_t x87_control_word, uint32_t mxcsr);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    void map(uint32_t address, uint32_t size, uint32_t protection);
    void protect(uint32_t address, uint32_t size, uint32_t protection);
    void unmap(uint32_t address, uint32_t size);

    // The host's own accesses ignore page protection.
    uint32_t read32(uint32_t address);
    void write32(uint32_t address, uint32_t value);
    std::vector<uint8_t> read(uint32_t address, uint32_t size);
    void write(uint32_t address, const void *data, uint32_t size);
    // A write the emulated code asked a stand-in for: a CallError where the
    // code's own write would fault.
    void write_as_thread(uint32_t address, const void *data, uint32_t size);

    // Zeroed memory from the emulated heap (read and write) or from the test
    // code area (read and execute; the host alone writes there).
    uint32_t allocate(uint32_t size);
    uint32_t allocate_code(uint32_t size);
    // Everything allocated from the heap after heap_mark() returned `mark`
    // goes back to it (the stand-ins' heap gives back a freed top this way).
    uint32_t heap_mark() const;
    void give_back_heap(uint32_t mark);

    uint32_t reg(Register r);
    void set_reg(Register r, uint32_t value);
    uint16_t x87(X87Register r);
    void set_x87(X87Register r, uint16_t value);

    // Called for every interrupt but end_of_run's, with EIP after the
    // instruction; it either handles it or calls stop_with.
    void on_interrupt(std::function<void(uint32_t number, uint32_t eip)> handler);
    // From inside a hook or handler: ends the run with this message.
    void stop_with(std::string message);

    // Sets how many instructions the following runs may execute together,
    // and how long they may take together: the cost of one instruction
    // varies a hundredfold, so a count alone does not bound the time.
    void start_budget(uint64_t instructions, std::chrono::milliseconds time_limit);
    // From inside a handler: takes work other than instructions out of the
    // budget, stopping the run where that exhausts it; false from then on,
    // so that the handler can end its work there.
    bool charge(uint64_t instructions);
    // Runs from `begin` until it executes the end_of_run at `until`, and
    // returns how many instructions ran before it; throws CallError for any
    // other stop, and rethrows what a hook or handler threw.
    uint64_t run(uint32_t begin, uint32_t until);

    // The mapped memory as runs of pages of one protection, in address
    // order; `end` is the first byte past the run.
    struct MappedRange {
        uint32_t begin;
        uint32_t end;
        uint32_t protection;
    };
    std::vector<MappedRange> mapped_ranges();
    // The range of `ranges` that holds `address`, or else the first one
    // after it; end() when there is none.
    static std::vector<MappedRange>::const_iterator range_from(const std::vector<MappedRange> &ranges,
                                                               uint64_t address);
    // Changes the protection of whole pages so that the emulated code meets
    // it from its next access on, also in the middle of a run.
    void change_protection(uint32_t address, uint32_t size, uint32_t protection);
    // Drops what the engine translated from pages once unmapped in this
    // range wherever their new bytes differ or can be written; to be called
    // once the bytes are in place and before any of them runs.
    void settle_code(uint32_t address, uint32_t size);

  private:
    struct Engine;
    void enter_user_mode();
    std::optional<std::string> invalid_instruction_at(uint32_t address);
    uint32_t take(uint32_t &next, uint32_t end, uint32_t size, const char *area);

    std::unique_ptr<Engine> engine_;
};

} // namespace host
