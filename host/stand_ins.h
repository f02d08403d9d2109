// What the host layer binds a DLL's imports to: the few KERNEL32.dll and
// msvcrt.dll functions the mingw run-time's start-up and clean-up use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace host
{

// The Windows constants the memory stand-ins speak: page protections and
// the state and type of a region.
namespace windows
{
constexpr uint32_t page_noaccess = 0x01;
constexpr uint32_t page_readonly = 0x02;
constexpr uint32_t page_readwrite = 0x04;
constexpr uint32_t page_writecopy = 0x08;
constexpr uint32_t page_execute = 0x10;
constexpr uint32_t page_execute_read = 0x20;
constexpr uint32_t page_execute_readwrite = 0x40;
constexpr uint32_t page_execute_writecopy = 0x80;
constexpr uint32_t mem_commit = 0x1000;
constexpr uint32_t mem_free = 0x10000;
constexpr uint32_t mem_private = 0x20000;
constexpr uint32_t mem_image = 0x1000000;
} // namespace windows

class Emulator;

// A part of the address space given out as a whole, as VirtualQuery names
// it: a module's image, or one of the host's areas (system, stack, heap,
// code).
struct Allocation {
    uint32_t base = 0;
    uint32_t size = 0;
    bool image = false;
};

// msvcrt's heap: blocks from the emulated heap, cleared when handed out. A
// freed block is handed out again before new memory is taken, and freed
// memory that ends where the emulated heap's taken part ends goes back to
// it, so that a library loaded and unloaded again and again takes no more.
class Heap
{
  public:
    explicit Heap(Emulator &emulator) : emulator_(emulator) {}

    // A block of at least one byte, so that every block has an address of
    // its own; a CallError when the emulated heap is exhausted.
    uint32_t allocate(uint32_t size);
    // False when `block` is not one it handed out and has not taken back.
    bool free(uint32_t block);
    // Every block handed out after mark() returned `mark` and not yet freed
    // is freed (for a load that failed).
    uint64_t mark() const { return handed_out_; }
    void free_since(uint64_t mark);

  private:
    struct Block {
        uint32_t size;
        uint64_t number; // in the order they were handed out
    };
    Emulator &emulator_;
    std::map<uint32_t, Block> live_;
    std::map<uint32_t, uint32_t> free_; // address to size, neighbours joined
    uint64_t handed_out_ = 0;
};

// A stand-in's view of the call: the emulated thread stopped inside it,
// with the return address on top of the stack and the arguments above, and
// the process's heap and allocations.
class StandInCall
{
  public:
    StandInCall(Emulator &emulator, Heap &heap, std::vector<Allocation> allocations, uint32_t stack_pointer)
        : emulator(emulator), heap(heap), allocations_(std::move(allocations)), stack_pointer_(stack_pointer)
    {
    }
    uint32_t arg(unsigned index) const;
    // The allocation that holds `address`, if any.
    std::optional<Allocation> allocation_at(uint32_t address) const;

    Emulator &emulator;
    Heap &heap;

  private:
    std::vector<Allocation> allocations_;
    uint32_t stack_pointer_;
};

// The Windows PAGE_* constant of an emulator protection (readable,
// writable, executable), 0 for one that no constant names; and the
// protection a constant asks for, nothing for one the host does not model.
uint32_t page_constant(uint32_t protection);
std::optional<uint32_t> protection_of_page_constant(uint32_t constant);

using Behaviour = uint32_t (*)(StandInCall &); // returns EAX

struct StandIn {
    std::string_view dll;
    std::string_view function;
    // What the import is bound to: zeroed storage when data_size is set,
    // else the x86 code when there is some, else a stub that runs the
    // behaviour, or reports the call when there is no behaviour.
    Behaviour behaviour = nullptr; // host code; the stub removes `bytes_removed`
    std::string_view code;         // x86 code run in the emulator itself
    uint32_t data_size = 0;        // zeroed storage, for a data import
    uint16_t bytes_removed = 0;    // stdcall: the argument bytes; cdecl: 0
};

// A function listed without behaviour or code is one the start-up never
// calls on a sound path (abort, printing): calling it fails the call.
const std::vector<StandIn> &stand_ins();

} // namespace host
