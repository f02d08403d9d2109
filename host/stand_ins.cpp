#include "stand_ins.h"

#include "emulator.h"
#include "pe_image.h"

#include <algorithm>
#include <iterator>

namespace host
{

uint32_t StandInCall::arg(unsigned index) const
{
    return emulator.read32(stack_pointer_ + 4 + 4 * index);
}

std::optional<Allocation> StandInCall::allocation_at(uint32_t address) const
{
    for (const Allocation &a : allocations_)
        if (address >= a.base && address - a.base < a.size)
            return a;
    return std::nullopt;
}

uint32_t Heap::allocate(uint32_t size)
{
    size = layout::align_up(std::max(size, 1u), 16);
    uint32_t block = 0;
    const auto fits = std::find_if(free_.begin(), free_.end(), [&](const auto &range) { return range.second >= size; });
    if (fits != free_.end()) {
        block = fits->first;
        const uint32_t rest = fits->second - size;
        free_.erase(fits);
        if (rest)
            free_[block + size] = rest;
        const std::vector<uint8_t> zeros(size);
        emulator_.write(block, zeros.data(), size);
    } else {
        block = emulator_.allocate(size);
    }
    live_[block] = Block{size, handed_out_++};
    return block;
}

bool Heap::free(uint32_t block)
{
    const auto found = live_.find(block);
    if (found == live_.end())
        return false;
    uint32_t begin = block;
    uint32_t size = found->second.size;
    live_.erase(found);
    const auto after = free_.find(begin + size);
    if (after != free_.end()) {
        size += after->second;
        free_.erase(after);
    }
    const auto next = free_.lower_bound(begin);
    if (next != free_.begin()) {
        const auto before = std::prev(next);
        if (before->first + before->second == begin) {
            begin = before->first;
            size += before->second;
            free_.erase(before);
        }
    }
    if (begin + size == emulator_.heap_mark())
        emulator_.give_back_heap(begin);
    else
        free_[begin] = size;
    return true;
}

void Heap::free_since(uint64_t mark)
{
    std::vector<uint32_t> blocks;
    for (const auto &[block, info] : live_)
        if (info.number >= mark)
            blocks.push_back(block);
    for (uint32_t block : blocks)
        free(block);
}

namespace
{

// The PAGE_* constants the host models, each with its protection; the
// first constant listed for a protection is the one reported for it. Copy
// on write is plain writing here, as each module has its own pages.
struct PageConstant {
    uint32_t constant;
    uint32_t protection;
};
using namespace windows;
constexpr PageConstant page_constants[] = {
    {page_noaccess, no_access},
    {page_readonly, readable},
    {page_readwrite, readable | writable},
    {page_writecopy, readable | writable},
    {page_execute, executable},
    {page_execute_read, readable | executable},
    {page_execute_readwrite, readable | writable | executable},
    {page_execute_writecopy, readable | writable | executable},
};

uint32_t returns_zero(StandInCall &)
{
    return 0;
}

uint32_t returns_one(StandInCall &)
{
    return 1;
}

// MEMORY_BASIC_INFORMATION for the page that holds the address: the run of
// pages with its protection within its allocation, or the free memory up
// to the next mapped page.
uint32_t virtual_query(StandInCall &call)
{
    const uint32_t address = call.arg(0);
    const uint32_t buffer = call.arg(1);
    if (call.arg(2) < 28 || address >= layout::user_end)
        return 0;
    const uint32_t page = address & ~(layout::page - 1);
    const std::vector<Emulator::MappedRange> ranges = call.emulator.mapped_ranges();
    const auto holding = Emulator::range_from(ranges, page);
    uint32_t info[7] = {page, 0, 0, 0, mem_free, page_constant(no_access), 0};
    if (holding == ranges.end() || holding->begin > page) {
        info[3] = (holding == ranges.end() ? layout::user_end : holding->begin) - page;
    } else {
        const Allocation allocation = call.allocation_at(page).value_or(Allocation{page, holding->end - page, false});
        const auto first = Emulator::range_from(ranges, allocation.base);
        info[1] = allocation.base;
        info[2] = allocation.image ? page_execute_writecopy : page_constant(first->protection);
        info[3] = uint32_t(std::min<uint64_t>(holding->end, uint64_t(allocation.base) + allocation.size) - page);
        info[4] = mem_commit;
        info[5] = page_constant(holding->protection);
        info[6] = allocation.image ? mem_image : mem_private;
    }
    call.emulator.write_as_thread(buffer, info, sizeof info);
    return 28;
}

// Only the pages of one module's image can change: the host's own areas
// keep the protection the host relies on. As on Windows, the call fails
// without a place for the old protection, which is the first page's.
uint32_t virtual_protect(StandInCall &call)
{
    const uint32_t address = call.arg(0);
    const uint32_t size = call.arg(1);
    const std::optional<uint32_t> protection = protection_of_page_constant(call.arg(2));
    const uint32_t old_protection = call.arg(3);
    const uint32_t first = address & ~(layout::page - 1);
    const uint64_t end = (uint64_t(address) + size + layout::page - 1) & ~uint64_t(layout::page - 1);
    const std::optional<Allocation> image = call.allocation_at(first);
    if (!protection || size == 0 || !old_protection || !image || !image->image ||
        end > uint64_t(image->base) + image->size)
        return 0;
    const std::vector<Emulator::MappedRange> ranges = call.emulator.mapped_ranges();
    const auto holding = Emulator::range_from(ranges, first);
    const uint32_t old_constant = page_constant(holding->protection);
    call.emulator.write_as_thread(old_protection, &old_constant, 4);
    call.emulator.change_protection(first, uint32_t(end - first), *protection);
    return 1;
}

// msvcrt gives a block of its own even for no bytes; past a megabyte, or
// once the emulated heap is exhausted, the answer is NULL.
uint32_t calloc_stand_in(StandInCall &call)
{
    const uint64_t size = uint64_t(call.arg(0)) * call.arg(1);
    if (size > 0x100000)
        return 0;
    try {
        return call.heap.allocate(uint32_t(size)); // cleared
    } catch (const CallError &) {
        return 0;
    }
}

// Freeing a block that msvcrt's heap did not hand out corrupts that heap;
// here it stops the call instead.
uint32_t free_stand_in(StandInCall &call)
{
    const uint32_t block = call.arg(0);
    if (block && !call.heap.free(block))
        throw CallError("free of " + hex(block) + ", which is not a block the heap handed out");
    return 0;
}

// The bytes from `at` to the end of its page, at most `limit` of them.
std::vector<uint8_t> to_page_end(Emulator &emulator, uint32_t at, uint64_t limit)
{
    return emulator.read(at, uint32_t(std::min<uint64_t>(layout::page - (at & (layout::page - 1)), limit)));
}

// The string functions read a page at a time, so that a long string costs
// few reads and the first unmapped page ends it with a fault. Each byte they
// look at takes an instruction's worth of the budget, as a loop of string
// instructions would, and they end where that exhausts it.
uint32_t strlen_stand_in(StandInCall &call)
{
    const uint32_t start = call.arg(0);
    for (uint32_t at = start;;) {
        const std::vector<uint8_t> bytes = to_page_end(call.emulator, at, UINT32_MAX);
        const auto zero = std::find(bytes.begin(), bytes.end(), 0);
        if (!call.emulator.charge(uint64_t(zero - bytes.begin()) + 1))
            return 0;
        if (zero != bytes.end())
            return at - start + uint32_t(zero - bytes.begin());
        at += uint32_t(bytes.size());
    }
}

uint32_t strncmp_stand_in(StandInCall &call)
{
    const uint32_t a = call.arg(0);
    const uint32_t b = call.arg(1);
    const uint32_t count = call.arg(2);
    for (uint32_t done = 0; done < count;) {
        // Within one page of each string, so that a fault is where a byte
        // by byte comparison would meet it.
        const std::vector<uint8_t> from_a = to_page_end(call.emulator, a + done, count - done);
        const std::vector<uint8_t> from_b = to_page_end(call.emulator, b + done, from_a.size());
        const size_t length = from_b.size();
        size_t i = 0;
        while (i < length && from_a[i] == from_b[i] && from_a[i] != 0)
            ++i;
        if (!call.emulator.charge(i + 1))
            return 0;
        if (i < length)
            return from_a[i] == from_b[i] ? 0 : from_a[i] < from_b[i] ? uint32_t(-1) : 1;
        done += uint32_t(length);
    }
    return 0;
}

// _initterm(begin, end) calls each non-null function pointer in [begin, end);
// the calls go back into the DLL, so this runs as emulated code:
//   push esi; push edi; mov esi,[esp+12]; mov edi,[esp+16]
//   next: cmp esi,edi; jae done; mov eax,[esi]; test eax,eax; jz skip; call eax
//   skip: add esi,4; jmp next
//   done: pop edi; pop esi; ret
constexpr char initterm_code[] = "\x56\x57\x8B\x74\x24\x0C\x8B\x7C\x24\x10"
                                 "\x39\xFE\x73\x0D\x8B\x06\x85\xC0\x74\x02\xFF\xD0"
                                 "\x83\xC6\x04\xEB\xEF"
                                 "\x5F\x5E\xC3";

StandIn function(std::string_view dll, std::string_view name, uint16_t bytes_removed, Behaviour behaviour)
{
    StandIn s;
    s.dll = dll;
    s.function = name;
    s.behaviour = behaviour;
    s.bytes_removed = bytes_removed;
    return s;
}

// KERNEL32's functions are stdcall: they remove their arguments.
StandIn kernel32(std::string_view name, uint16_t bytes_removed, Behaviour behaviour)
{
    return function("KERNEL32.dll", name, bytes_removed, behaviour);
}

// msvcrt's are cdecl: the caller removes them.
StandIn msvcrt(std::string_view name, Behaviour behaviour)
{
    return function("msvcrt.dll", name, 0, behaviour);
}

} // namespace

uint32_t page_constant(uint32_t protection)
{
    for (const PageConstant &p : page_constants)
        if (p.protection == protection)
            return p.constant;
    return 0;
}

std::optional<uint32_t> protection_of_page_constant(uint32_t constant)
{
    for (const PageConstant &p : page_constants)
        if (p.constant == constant)
            return p.protection;
    return std::nullopt;
}

const std::vector<StandIn> &stand_ins()
{
    static const std::vector<StandIn> table = [] {
        // One emulated thread: locks never contend. TlsGetValue reads the
        // slots of TlsAlloc, which nothing here fills (the loader's static
        // TLS slots are another array), so it finds every one empty.
        std::vector<StandIn> t = {
            kernel32("InitializeCriticalSection", 4, returns_zero),
            kernel32("DeleteCriticalSection", 4, returns_zero),
            kernel32("EnterCriticalSection", 4, returns_zero),
            kernel32("LeaveCriticalSection", 4, returns_zero),
            kernel32("TlsGetValue", 4, returns_zero),
            kernel32("VirtualQuery", 12, virtual_query),
            kernel32("VirtualProtect", 16, virtual_protect),
            // No other module is loaded by name, so the run-time uses its
            // own static copies of what it looks for.
            kernel32("GetModuleHandleA", 4, returns_zero),
            kernel32("GetProcAddress", 8, returns_zero),
            kernel32("LoadLibraryA", 4, returns_zero),
            kernel32("FreeLibrary", 4, returns_one),
            kernel32("GetLastError", 0, returns_zero),
            kernel32("Sleep", 4, returns_zero),
            msvcrt("_lock", returns_zero),
            msvcrt("_unlock", returns_zero),
            msvcrt("calloc", calloc_stand_in),
            msvcrt("realloc", nullptr), // only for growing tables the start-up never fills
            msvcrt("free", free_stand_in),
            msvcrt("strlen", strlen_stand_in),
            msvcrt("strncmp", strncmp_stand_in),
            msvcrt("_amsg_exit", nullptr),
            msvcrt("abort", nullptr),
            msvcrt("vfprintf", nullptr),
            msvcrt("fwrite", nullptr),
        };
        StandIn initterm = msvcrt("_initterm", nullptr);
        initterm.code = std::string_view(initterm_code, sizeof initterm_code - 1);
        t.push_back(initterm);
        StandIn iob = msvcrt("_iob", nullptr);
        iob.data_size = 20 * 32; // msvcrt's FILE is 32 bytes
        t.push_back(iob);
        return t;
    }();
    return table;
}

} // namespace host
