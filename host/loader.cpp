// The loader: a PE32 DLL placed, mapped with its sections' protection,
// relocated, bound to the stand-ins, given its TLS slot and notified, as the
// Windows loader does, and taken down again.
#include "loader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

namespace host
{

namespace
{

// Where the loader places a module whose preferred range is not free.
constexpr uint32_t modules_from = 0x10000000;
constexpr uint32_t module_alignment = 0x10000;
constexpr uint32_t stub_size = 8;
constexpr uint8_t stand_in_interrupt = 0x80; // what a stand-in's stub starts with
constexpr uint32_t max_tls_callbacks = 1024;

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Import names are matched on the DLL name without regard to case.
std::string binding_key(std::string_view dll, std::string_view function)
{
    return lower(dll) + "!" + std::string(function);
}

std::string base_name(const std::string &path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *reason_name(uint32_t reason)
{
    switch (reason) {
    case 0:
        return "process detach";
    case 1:
        return "process attach";
    case 2:
        return "thread attach";
    case 3:
        return "thread detach";
    default:
        return "an unknown reason";
    }
}

// The host's own areas, which no module may overlap.
struct Reserved {
    uint32_t begin;
    uint32_t end;
    const char *what;
};

constexpr Reserved reserved_areas[] = {
    {0, layout::system_end, "the host's system area"},
    {layout::stack_base, layout::stack_top, "the emulated stack"},
    {layout::heap_base, layout::heap_end, "the emulated heap"},
    {layout::test_code_base, layout::test_code_end, "the host's code area"},
};

// The page protection a section's characteristics ask for; every mapped
// page is readable, as on x86.
uint32_t protection_of(const Section &section)
{
    uint32_t protection = readable;
    if (section.writable())
        protection |= writable;
    if (section.executable())
        protection |= executable;
    return protection;
}
} // namespace

// What already holds some of [base, base + size), if anything.
std::optional<std::string> Machine::Loader::occupant(uint32_t base, uint32_t size) const
{
    const uint64_t end = uint64_t(base) + size;
    if (end > layout::user_end)
        return std::string("the kernel's half of the address space");
    for (const Reserved &area : reserved_areas)
        if (base < area.end && area.begin < end)
            return std::string(area.what);
    for (const auto &m : modules)
        if (base < uint64_t(m->base) + mapped_size(m->image) && m->base < end)
            return "the module " + printable(m->name);
    return std::nullopt;
}

// The preferred base when its range is free, else the first free range from
// modules_from up, which needs relocations.
uint32_t Machine::Loader::place(const PeImage &image) const
{
    const uint32_t size = mapped_size(image);
    const auto taken = occupant(image.image_base(), size);
    if (!taken)
        return image.image_base();
    if (image.relocations().empty())
        throw LoadError("its preferred range of " + hex(size) + " bytes at " + hex(image.image_base()) + " overlaps " +
                        *taken + ", and it has no relocations");
    for (uint64_t base = modules_from; base + size <= layout::user_end; base += module_alignment)
        if (!occupant(uint32_t(base), size))
            return uint32_t(base);
    throw LoadError("no free range of " + hex(size) + " bytes in the address space");
}

// One mapping for each run of pages with the same protection, each page
// with what its sections ask for, then the headers and sections as the file
// holds them over the zeroed pages (a fresh mapping is zeroed). Protecting
// part of a mapping afterwards would make the engine split it and copy the
// rest, once for each part: mapping the runs instead costs time in
// proportion to the image's size.
void Machine::Loader::map(const ModuleRecord &module)
{
    const PeImage &pe = module.image;
    const uint32_t size = mapped_size(pe);
    // Two sections that are not page-aligned can share a page, which then
    // takes both their protections.
    std::vector<uint8_t> protection(size / layout::page, readable);
    for (const Section &section : pe.sections()) {
        if (!section.mapped_size())
            continue;
        const uint32_t last = (section.rva + section.mapped_size() - 1) / layout::page;
        for (uint32_t p = section.rva / layout::page; p <= last; ++p)
            protection[p] |= protection_of(section);
    }
    uint32_t mapped = 0; // pages from the base that are mapped
    try {
        while (mapped < protection.size()) {
            uint32_t end = mapped + 1;
            while (end < protection.size() && protection[end] == protection[mapped])
                ++end;
            emulator.map(module.base + mapped * layout::page, (end - mapped) * layout::page, protection[mapped]);
            mapped = end;
        }
        fill(module);
    } catch (...) {
        if (mapped)
            emulator.unmap(module.base, mapped * layout::page);
        throw;
    }
}

void Machine::Loader::fill(const ModuleRecord &module)
{
    const PeImage &pe = module.image;
    emulator.write(module.base, pe.file().data(), pe.size_of_headers());
    for (const Section &section : pe.sections()) {
        const uint32_t length = std::min(section.raw_size, section.mapped_size());
        if (length)
            emulator.write(module.base + section.rva, pe.file().data() + section.raw_offset, length);
    }
}

// Adds the distance from the preferred base to every relocated word, a
// window of pages at a time, and records the new base in the headers. The
// image lists its relocations page by page, so that each page is read and
// written about once.
void Machine::Loader::relocate(const ModuleRecord &module)
{
    const PeImage &pe = module.image;
    const uint32_t delta = module.base - pe.image_base();
    const uint32_t size = mapped_size(pe);
    uint32_t window = 0;
    std::vector<uint8_t> bytes;
    const auto flush = [&] {
        if (!bytes.empty())
            emulator.write(module.base + window, bytes.data(), uint32_t(bytes.size()));
    };
    const auto add16 = [](uint8_t *at, uint16_t addend) {
        uint16_t half;
        std::memcpy(&half, at, 2);
        half = uint16_t(half + addend);
        std::memcpy(at, &half, 2);
    };
    for (const Relocation &relocation : pe.relocations()) {
        const uint32_t rva = relocation.rva;
        const uint32_t width = relocation.type == pe::relocation_highlow ? 4 : 2;
        if (bytes.empty() || rva < window || rva + width > window + bytes.size()) {
            flush();
            window = rva & ~(layout::page - 1);
            bytes = emulator.read(module.base + window, std::min(2 * layout::page, size - window));
        }
        uint8_t *const at = &bytes[rva - window];
        switch (relocation.type) {
        case pe::relocation_highlow: {
            uint32_t word;
            std::memcpy(&word, at, 4);
            word += delta;
            std::memcpy(at, &word, 4);
            break;
        }
        case pe::relocation_high:
            add16(at, uint16_t(delta >> 16));
            break;
        case pe::relocation_low:
            add16(at, uint16_t(delta));
            break;
        case pe::relocation_highadj: {
            // The high half of an address whose low half the code adds as a
            // signed number: the whole address is moved, and its high half
            // rounded so that adding the low half gives it back.
            uint16_t high;
            std::memcpy(&high, at, 2);
            const uint32_t address =
                (uint32_t(high) << 16) + uint32_t(int32_t(int16_t(relocation.low_half))) + delta + 0x8000;
            high = uint16_t(address >> 16);
            std::memcpy(at, &high, 2);
            break;
        }
        default: // the image refuses other types
            break;
        }
    }
    flush();
    emulator.write32(module.base + pe.image_base_field_offset(), module.base);
}

void Machine::Loader::bind_imports(const ModuleRecord &module)
{
    for (const ImportEntry &import : module.image.imports()) {
        const auto found = bindings.find(binding_key(import.dll, import.function));
        if (import.function.empty() || found == bindings.end())
            throw LoadError(
                "no stand-in for the import " + printable(import.dll) + "!" +
                (import.function.empty() ? "#" + std::to_string(import.ordinal) : printable(import.function)));
        emulator.write32(module.base + import.iat_rva, found->second);
    }
}

// Each module gets a TLS slot holding its own copy of the template, as the
// loader gives the loading thread; the zero fill after it comes cleared
// from the heap. The index is written as the loader writes it, where the
// DLL could write it itself.
void Machine::Loader::set_up_tls(ModuleRecord &module)
{
    const auto &tls = module.image.tls();
    if (!tls)
        return;
    const auto free_slot = std::find(tls_slot_used.begin(), tls_slot_used.end(), false);
    if (free_slot == tls_slot_used.end())
        throw LoadError("no TLS slot left");
    const uint32_t slot = uint32_t(free_slot - tls_slot_used.begin());
    const uint32_t delta = module.base - module.image.image_base();
    const uint32_t template_size = tls->raw_data_end - tls->raw_data_start;
    const uint32_t block = heap.allocate(template_size + tls->zero_fill);
    *free_slot = true;
    module.tls_slot = slot;
    module.tls_block = block;
    if (template_size) {
        const std::vector<uint8_t> bytes = emulator.read(tls->raw_data_start + delta, template_size);
        emulator.write(block, bytes.data(), template_size);
    }
    emulator.write32(layout::tls_array + 4 * slot, block);
    if (tls->index_address) {
        const uint32_t index = slot;
        emulator.write_as_thread(tls->index_address + delta, &index, 4);
    }
}

// Frees the slot and its block, and clears the thread's entry, which would
// otherwise point into memory the heap hands out again.
void Machine::Loader::release_tls(ModuleRecord &module)
{
    if (!module.tls_slot)
        return;
    emulator.write32(layout::tls_array + 4 * *module.tls_slot, 0);
    heap.free(module.tls_block);
    tls_slot_used[*module.tls_slot] = false;
    module.tls_slot.reset();
}

// The host's areas and the loaded modules' images.
std::vector<Allocation> Machine::Loader::allocations() const
{
    std::vector<Allocation> all;
    for (const Reserved &area : reserved_areas) {
        const uint32_t begin = std::max(area.begin, layout::page); // page 0 is never mapped
        all.push_back({begin, area.end - begin, false});
    }
    for (const auto &m : modules)
        all.push_back({m->base, mapped_size(m->image), true});
    return all;
}

// Function stubs first (their index is their address), then the stand-ins
// written as x86 code; data imports get zeroed storage of their own.
void Machine::Loader::set_up_stand_ins()
{
    std::vector<uint8_t> code;
    uint32_t data_next = layout::data_imports;
    for (const StandIn &s : stand_ins()) {
        if (s.data_size) {
            bindings[binding_key(s.dll, s.function)] = data_next;
            data_next += layout::align_up(s.data_size, 16);
        } else if (s.code.empty()) {
            bindings[binding_key(s.dll, s.function)] = layout::stand_ins + uint32_t(code.size());
            // int stand_in_interrupt; ret N (or ret), padded with int3
            uint8_t stub[stub_size] = {0xCD, stand_in_interrupt, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
            if (s.bytes_removed) {
                stub[2] = 0xC2;
                stub[3] = uint8_t(s.bytes_removed);
                stub[4] = uint8_t(s.bytes_removed >> 8);
            }
            code.insert(code.end(), stub, stub + stub_size);
            stubs.push_back(&s);
        }
    }
    for (const StandIn &s : stand_ins()) {
        if (s.code.empty())
            continue;
        code.resize(layout::align_up(uint32_t(code.size()), 16), 0xCC);
        bindings[binding_key(s.dll, s.function)] = layout::stand_ins + uint32_t(code.size());
        code.insert(code.end(), s.code.begin(), s.code.end());
    }
    if (layout::stand_ins + code.size() > layout::data_imports || data_next > layout::system_end)
        throw CallError("the stand-ins do not fit their area");
    emulator.write(layout::stand_ins, code.data(), uint32_t(code.size()));
}

// The stand_in_interrupt at the start of a function stub: find the stand-in by the
// stub's address, run its behaviour, and let the stub's ret remove the
// arguments.
void Machine::Loader::on_interrupt(uint32_t number, uint32_t eip)
{
    const uint32_t index = (eip - 2 - layout::stand_ins) / stub_size;
    if (number != stand_in_interrupt || eip < layout::stand_ins + 2 || index >= stubs.size()) {
        emulator.stop_with(describe_interrupt(number, eip));
        return;
    }
    emulator.charge(stand_in_cost);
    const StandIn &stand_in = *stubs[index];
    const std::string name = std::string(stand_in.dll) + "!" + std::string(stand_in.function);
    if (!stand_in.behaviour) {
        emulator.stop_with("the library called " + name + ", which should not happen on this path");
        return;
    }
    try {
        StandInCall call(emulator, heap, allocations(), emulator.reg(Register::esp));
        emulator.set_reg(Register::eax, stand_in.behaviour(call));
    } catch (const std::exception &e) {
        emulator.stop_with(name + ": " + e.what());
    }
}

// ---------------------------------------------------------------------------

Module Machine::load(const std::string &path)
{
    tell(printable(path) + ": reading");
    return load(PeImage::read_file(path));
}

Module Machine::load(PeImage image)
{
    Loader &l = *loader_;
    const std::string file = printable(image.label());
    std::string step;
    const auto enter = [&](const char *next) {
        step = next;
        tell(file + ": " + step);
    };
    const auto failure = [&](const std::exception &e) {
        return LoadError(file + ": " + (step.empty() ? "" : step + ": ") + e.what());
    };
    enter("mapping");

    uint32_t base;
    try {
        base = l.place(image);
    } catch (const std::exception &e) {
        throw failure(e);
    }
    auto record = std::make_shared<ModuleRecord>();
    record->name = base_name(image.label());
    record->image = std::move(image);
    record->base = base;
    l.modules.push_back(record);
    ModuleRecord &module = *l.modules.back();
    bool mapped = false;
    const uint64_t heap_mark = l.heap.mark();
    try {
        l.map(module);
        mapped = true;
        enter("relocating");
        if (module.base != module.image.image_base())
            l.relocate(module);
        enter("binding imports");
        l.bind_imports(module);
        enter("TLS");
        l.set_up_tls(module);
        emulator_.settle_code(module.base, mapped_size(module.image));
        step.clear(); // the notification names its own step
        emulator_.start_budget(notification_budget_, time_limit_);
        if (notify_within_budget(module, 1).eax == 0)
            throw CallError("DLL entry for process attach: refused (it returned 0)");
    } catch (const std::exception &e) {
        l.release_tls(module);
        if (mapped)
            l.release(module);
        l.modules.pop_back();
        l.heap.free_since(heap_mark); // what its start-up took
        throw failure(e);
    }
    return Module(l.modules.back());
}

void Machine::unload(const Module &module)
{
    Loader &l = *loader_;
    auto found = std::find(l.modules.begin(), l.modules.end(), module.record_);
    if (found == l.modules.end())
        throw LoadError("unloading a module that is not loaded");
    // The module goes even when its detach fails, as the loader unmaps a
    // library whatever its entry does.
    std::exception_ptr detach_failure;
    try {
        notify(module, 0);
    } catch (const CallError &) {
        detach_failure = std::current_exception();
    }
    ModuleRecord &record = **found;
    l.release_tls(record);
    l.release(record);
    l.modules.erase(found);
    record.loaded = false;
    record.image = PeImage();
    if (detach_failure)
        std::rethrow_exception(detach_failure);
}

CallResult Machine::notify(const Module &module, uint32_t reason)
{
    const ModuleRecord &record = module.record();
    emulator_.start_budget(notification_budget_, time_limit_);
    try {
        return notify_within_budget(record, reason);
    } catch (const CallError &e) {
        throw CallError(printable(module.name()) + ": " + e.what());
    }
}

// The callbacks' list is read from the module's memory each time, as the
// loader does, since a callback may change it. The result is the entry's,
// with the floating-point state and the instruction count of the whole
// notification.
CallResult Machine::notify_within_budget(const ModuleRecord &module, uint32_t reason)
{
    const Args args = Args().u32(module.base).u32(reason).u32(0);
    const std::string for_reason = std::string(" for ") + reason_name(reason);
    const FloatingPointState before = floating_point_state();
    uint64_t instructions = 0;
    if (const auto &tls = module.image.tls(); tls && tls->callbacks_address) {
        const uint32_t list = tls->callbacks_address + (module.base - module.image.image_base());
        for (uint32_t n = 0;; ++n) {
            const std::string step = "TLS callback " + std::to_string(n + 1) + for_reason;
            tell(printable(module.image.label()) + ": " + step);
            try {
                const uint32_t callback = read32(list + 4 * n);
                if (!callback)
                    break;
                if (n == max_tls_callbacks)
                    throw CallError("more than " + std::to_string(max_tls_callbacks) + " TLS callbacks");
                instructions += call_within_budget(callback, Convention::Stdcall, args, Returns::Int, 0).instructions;
            } catch (const CallError &e) {
                throw CallError(step + ": " + e.what());
            }
        }
    }
    CallResult result;
    result.eax = 1; // no entry: as if it had accepted
    if (module.image.entry_rva()) {
        tell(printable(module.image.label()) + ": DLL entry" + for_reason);
        try {
            result =
                call_within_budget(module.base + module.image.entry_rva(), Convention::Stdcall, args, Returns::Int, 0);
        } catch (const CallError &e) {
            throw CallError("DLL entry" + for_reason + ": " + e.what());
        }
    }
    result.instructions += instructions;
    report_floating_point_state(result, before);
    return result;
}

} // namespace host
