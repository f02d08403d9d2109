#include "machine.h"

#include "stand_ins.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace host
{

namespace
{

// The emulated address space below the DLLs.
constexpr uint32_t system_base = 0x1000; // page 0 stays unmapped: null faults
constexpr uint32_t system_size = 0xF000;
constexpr uint32_t gdt_address = 0x1000;
constexpr uint32_t teb_address = 0x2000;
constexpr uint32_t peb_address = 0x2800;
constexpr uint32_t tls_array_address = 0x3000;
constexpr uint32_t tls_slots = 64;
constexpr uint32_t return_address = 0x4000; // calls return here and stop
constexpr uint32_t result_address = 0x4F00; // where the return stub stores ST(0)
constexpr uint32_t store_result_size = 6;
constexpr uint32_t stubs_base = 0x5000;
constexpr uint32_t stub_size = 8;
constexpr uint32_t data_imports_base = 0x9000;
constexpr uint32_t system_end = system_base + system_size;
constexpr uint32_t stack_base = 0x00100000;
constexpr uint32_t stack_top = 0x00200000;
constexpr uint32_t heap_base = 0x00200000;
constexpr uint32_t heap_end = 0x01200000;
constexpr uint32_t modules_from = 0x10000000;
constexpr uint32_t modules_to = 0x7FFF0000;
constexpr uint32_t page = 0x1000;

// Selectors into the GDT below; CS keeps the emulator's flat code segment.
constexpr uint16_t selector_data = 0x10;
constexpr uint16_t selector_teb = 0x18;

uint32_t page_align(uint32_t size)
{
    return (size + page - 1) & ~(page - 1);
}

// A flat 32-bit segment descriptor: present, ring 0, 4 KiB granularity.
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

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

uint32_t align16(uint32_t value)
{
    return (value + 15) & ~15u;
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

} // namespace

// ---------------------------------------------------------------------------

Args &Args::u32(uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(uint8_t(value >> (8 * i)));
    return *this;
}

Args &Args::i32(int32_t value)
{
    return u32(uint32_t(value));
}

Args &Args::bits64(uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(uint8_t(value >> (8 * i)));
    return *this;
}

Args &Args::f64(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits64(bits);
}

double CallResult::real() const
{
    double value;
    std::memcpy(&value, &st0_bits, 8);
    return value;
}

std::optional<uint32_t> Module::address_of(std::string_view export_name) const
{
    const ExportEntry *entry = image.exports().by_name(export_name);
    if (!entry || entry->forwarder)
        return std::nullopt;
    return base + entry->rva;
}

std::optional<uint32_t> Module::address_of(uint32_t ordinal) const
{
    const ExportEntry *entry = image.exports().by_ordinal(ordinal);
    if (ordinal == 0 || !entry || entry->forwarder)
        return std::nullopt;
    return base + entry->rva;
}

uint32_t Module::require(std::string_view export_name) const
{
    if (auto address = address_of(export_name))
        return *address;
    throw CallError(name + " has no export named " + std::string(export_name));
}

// ---------------------------------------------------------------------------

struct Machine::Impl {
    Machine &machine;
    uc_engine *uc = nullptr;
    uint32_t heap_next = heap_base;
    std::list<Module> modules;
    std::vector<bool> tls_slot_used = std::vector<bool>(tls_slots);
    std::map<std::string, uint32_t> bindings; // "dll!function", lower case
    std::vector<const StandIn *> stubs;       // by stub index
    std::optional<std::string> pending_error;
    uc_hook interrupt_hook = 0;
    uc_hook count_hook = 0;
    uint64_t instructions = 0;

    explicit Impl(Machine &machine) : machine(machine) {}

    void check(uc_err err, const char *what)
    {
        if (err != UC_ERR_OK)
            throw CallError(std::string(what) + ": " + uc_strerror(err));
    }

    uint32_t reg(int id)
    {
        uint32_t value = 0;
        uc_reg_read(uc, id, &value);
        return value;
    }

    void set_reg(int id, uint32_t value) { check(uc_reg_write(uc, id, &value), "register write"); }

    // The x87 control, status and tag words are 16-bit registers.
    uint16_t reg16(int id)
    {
        uint16_t value = 0;
        uc_reg_read(uc, id, &value);
        return value;
    }

    void set_reg16(int id, uint16_t value) { check(uc_reg_write(uc, id, &value), "x87 register write"); }

    void fail_from_emulator(std::string message)
    {
        pending_error = std::move(message);
        uc_emu_stop(uc);
    }

    bool range_free(uint32_t base, uint32_t size) const
    {
        const uint64_t end = uint64_t(base) + size;
        if (base < modules_from || end > modules_to)
            return false;
        for (const Module &m : modules) {
            const uint64_t m_end = uint64_t(m.base) + page_align(m.image.size_of_image());
            if (base < m_end && m.base < end)
                return false;
        }
        return true;
    }

    // Gives back a module's memory and TLS slot; the module stays listed.
    void release(const Module &module)
    {
        if (module.tls_slot)
            tls_slot_used[*module.tls_slot] = false;
        uc_mem_unmap(uc, module.base, page_align(module.image.size_of_image()));
    }

    void set_up_segments();
    void set_up_stand_ins();
    void bind_imports(const Module &module);
    void set_up_tls(Module &module);
};

// The int 0x80 at the start of a function stub: find the stand-in by the
// stub's address, run its behaviour, and let the stub's ret remove the
// arguments.
static void on_interrupt(uc_engine *, uint32_t number, void *user_data)
{
    auto *impl = static_cast<Machine::Impl *>(user_data);
    const uint32_t eip = impl->reg(UC_X86_REG_EIP);
    const uint32_t index = (eip - 2 - stubs_base) / stub_size;
    if (number != 0x80 || eip < stubs_base + 2 || index >= impl->stubs.size()) {
        impl->fail_from_emulator("interrupt " + std::to_string(number) + " at " + hex(eip));
        return;
    }
    const StandIn &stand_in = *impl->stubs[index];
    const std::string name = std::string(stand_in.dll) + "!" + std::string(stand_in.function);
    if (!stand_in.behaviour) {
        impl->fail_from_emulator("the library called " + name + ", which should not happen on this path");
        return;
    }
    try {
        StandInCall call(impl->machine, impl->reg(UC_X86_REG_ESP));
        impl->set_reg(UC_X86_REG_EAX, stand_in.behaviour(call));
    } catch (const std::exception &e) {
        impl->fail_from_emulator(name + ": " + e.what());
    }
}

static void on_instruction(uc_engine *, uint64_t, uint32_t, void *user_data)
{
    ++static_cast<Machine::Impl *>(user_data)->instructions;
}

void Machine::Impl::set_up_segments()
{
    const uint64_t gdt[4] = {
        0, segment_descriptor(0, 0xFFFFF, 0x9B),  // code: present, execute/read
        segment_descriptor(0, 0xFFFFF, 0x93),     // data: present, read/write
        segment_descriptor(teb_address, 0, 0x93), // FS: the TEB
    };
    check(uc_mem_write(uc, gdt_address, gdt, sizeof gdt), "GDT");
    uc_x86_mmr gdtr{};
    gdtr.base = gdt_address;
    gdtr.limit = sizeof gdt - 1;
    check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "GDTR");
    set_reg(UC_X86_REG_SS, selector_data);
    set_reg(UC_X86_REG_DS, selector_data);
    set_reg(UC_X86_REG_ES, selector_data);
    set_reg(UC_X86_REG_GS, selector_data);
    set_reg(UC_X86_REG_FS, selector_teb);

    // The NT_TIB part of the TEB that the run-time reads.
    const uint32_t tib[13] = {0xFFFFFFFF, stack_top, stack_base,        0,          0, 0, teb_address, 0, 0,
                              0,          0,         tls_array_address, peb_address};
    check(uc_mem_write(uc, teb_address, tib, sizeof tib), "TEB");
}

// Function stubs first (their index is their address), then the stand-ins
// written as x86 code; data imports get zeroed storage of their own.
void Machine::Impl::set_up_stand_ins()
{
    std::vector<uint8_t> code;
    uint32_t data_next = data_imports_base;
    for (const StandIn &s : stand_ins()) {
        if (s.data_size) {
            bindings[binding_key(s.dll, s.function)] = data_next;
            data_next += align16(s.data_size);
        } else if (s.code.empty()) {
            bindings[binding_key(s.dll, s.function)] = stubs_base + uint32_t(code.size());
            // int 0x80; ret N (or ret), padded with int3
            uint8_t stub[stub_size] = {0xCD, 0x80, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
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
        code.resize(align16(uint32_t(code.size())), 0xCC);
        bindings[binding_key(s.dll, s.function)] = stubs_base + uint32_t(code.size());
        code.insert(code.end(), s.code.begin(), s.code.end());
    }
    if (stubs_base + code.size() > data_imports_base || data_next > system_end)
        throw CallError("the stand-ins do not fit their area");
    check(uc_mem_write(uc, stubs_base, code.data(), code.size()), "stand-ins");
}

void Machine::Impl::bind_imports(const Module &module)
{
    for (const ImportEntry &import : module.image.imports()) {
        const std::string name =
            import.dll + "!" + (import.function.empty() ? "#" + std::to_string(import.ordinal) : import.function);
        const auto found = bindings.find(binding_key(import.dll, import.function));
        if (import.function.empty() || found == bindings.end())
            throw LoadError(module.name + ": no stand-in for the import " + name);
        machine.write32(module.base + import.iat_rva, found->second);
    }
}

// Each module gets a TLS slot holding its own copy of the template, as the
// loader gives the loading thread.
void Machine::Impl::set_up_tls(Module &module)
{
    const auto &tls = module.image.tls();
    if (!tls)
        return;
    const auto free_slot = std::find(tls_slot_used.begin(), tls_slot_used.end(), false);
    if (free_slot == tls_slot_used.end())
        throw LoadError(module.name + ": no TLS slot left");
    const uint32_t slot = uint32_t(free_slot - tls_slot_used.begin());
    const uint32_t delta = module.base - module.image.image_base();
    const uint32_t template_size = tls->raw_data_end - tls->raw_data_start;
    const uint32_t block = machine.allocate(template_size + tls->zero_fill + 1);
    if (template_size) {
        const std::vector<uint8_t> bytes = machine.read(tls->raw_data_start + delta, template_size);
        machine.write(block, bytes.data(), template_size);
    }
    const std::vector<uint8_t> zeros(tls->zero_fill);
    machine.write(block + template_size, zeros.data(), tls->zero_fill);
    machine.write32(tls_array_address + 4 * slot, block);
    if (tls->index_address)
        machine.write32(tls->index_address + delta, slot);
    *free_slot = true;
    module.tls_slot = slot;
}

// ---------------------------------------------------------------------------

Machine::Machine(const MachineOptions &options)
    : impl_(std::make_unique<Impl>(*this)), budget_(options.instruction_budget)
{
    Impl &m = *impl_;
    m.check(uc_open(UC_ARCH_X86, UC_MODE_32, &m.uc), "opening the emulator");
    m.check(uc_mem_map(m.uc, system_base, system_size, UC_PROT_ALL), "mapping");
    m.check(uc_mem_map(m.uc, stack_base, stack_top - stack_base, UC_PROT_READ | UC_PROT_WRITE), "mapping the stack");
    // Executable too: tests place small pieces of code there.
    m.check(uc_mem_map(m.uc, heap_base, heap_end - heap_base, UC_PROT_ALL), "mapping the heap");
    m.set_up_segments();
    m.set_up_stand_ins();

    // fstp qword [result_address]: pops a binary64 result, NaN bits intact.
    const uint8_t store_result[store_result_size] = {0xDD, 0x1D, uint8_t(result_address), uint8_t(result_address >> 8),
                                                     0,    0};
    m.check(uc_mem_write(m.uc, return_address, store_result, sizeof store_result), "return stub");

    m.check(uc_hook_add(m.uc, &m.interrupt_hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), &m, 1, 0),
            "interrupt hook");

    // A fresh engine has every x87 register tagged in use and all
    // exceptions unmasked: start as a new Windows thread does instead.
    m.set_reg16(UC_X86_REG_FPTAG, 0xFFFF);
    set_x87_status_word(0);
    set_x87_control_word(options.x87_control_word);
    set_mxcsr(options.mxcsr);
}

Machine::~Machine()
{
    if (impl_->uc)
        uc_close(impl_->uc);
}

uint32_t Machine::read32(uint32_t address)
{
    uint32_t value = 0;
    impl_->check(uc_mem_read(impl_->uc, address, &value, 4), ("reading " + hex(address)).c_str());
    return value;
}

void Machine::write32(uint32_t address, uint32_t value)
{
    impl_->check(uc_mem_write(impl_->uc, address, &value, 4), ("writing " + hex(address)).c_str());
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    impl_->check(uc_mem_read(impl_->uc, address, bytes.data(), size), ("reading " + hex(address)).c_str());
    return bytes;
}

void Machine::write(uint32_t address, const void *data, uint32_t size)
{
    impl_->check(uc_mem_write(impl_->uc, address, data, size), ("writing " + hex(address)).c_str());
}

uint32_t Machine::allocate(uint32_t size)
{
    const uint32_t block = impl_->heap_next;
    if (size > heap_end - block)
        throw CallError("the emulated heap is exhausted");
    impl_->heap_next = align16(block + size);
    return block;
}

uint16_t Machine::x87_control_word()
{
    return impl_->reg16(UC_X86_REG_FPCW);
}

void Machine::set_x87_control_word(uint16_t control_word)
{
    impl_->set_reg16(UC_X86_REG_FPCW, control_word);
}

uint32_t Machine::mxcsr()
{
    return impl_->reg(UC_X86_REG_MXCSR);
}

void Machine::set_mxcsr(uint32_t mxcsr)
{
    impl_->set_reg(UC_X86_REG_MXCSR, mxcsr);
}

uint16_t Machine::x87_status_word()
{
    return impl_->reg16(UC_X86_REG_FPSW);
}

void Machine::set_x87_status_word(uint16_t status_word)
{
    impl_->set_reg16(UC_X86_REG_FPSW, status_word);
}

// Overflow and underflow of the register stack are not emulated, so the
// depth is read from the tag word: a register tagged 11 is empty.
int Machine::x87_depth()
{
    const uint16_t tags = impl_->reg16(UC_X86_REG_FPTAG);
    int depth = 0;
    for (int i = 0; i < 8; ++i)
        depth += ((tags >> (2 * i)) & 3) != 3;
    return depth;
}

void Machine::count_instructions(bool on)
{
    Impl &m = *impl_;
    if (on && !m.count_hook)
        m.check(uc_hook_add(m.uc, &m.count_hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), &m, 1, 0),
                "instruction hook");
    if (!on && m.count_hook) {
        uc_hook_del(m.uc, m.count_hook);
        m.count_hook = 0;
    }
}

void Machine::run(uint32_t begin, uint32_t until)
{
    Impl &m = *impl_;
    m.pending_error.reset();
    const uc_err err = uc_emu_start(m.uc, begin, until, 0, budget_);
    const uint32_t eip = m.reg(UC_X86_REG_EIP);
    if (m.pending_error)
        throw CallError(*m.pending_error);
    if (err != UC_ERR_OK)
        throw CallError("emulation stopped at " + hex(eip) + ": " + uc_strerror(err));
    if (eip != until)
        throw CallError("the call ran past its budget of " + std::to_string(budget_) + " instructions (at " + hex(eip) +
                        ")");
}

CallResult Machine::call(uint32_t address, Convention convention, const Args &args, Returns returns,
                         uint32_t this_pointer)
{
    Impl &m = *impl_;
    const std::vector<uint8_t> &bytes = args.bytes();
    // Some room above the frame, as a real caller's own frame would leave.
    uint32_t sp = stack_top - 256 - uint32_t(bytes.size());
    if (!bytes.empty())
        write(sp, bytes.data(), uint32_t(bytes.size()));
    sp -= 4;
    write32(sp, return_address);
    m.set_reg(UC_X86_REG_ESP, sp);
    m.set_reg(UC_X86_REG_EBP, 0);
    m.set_reg(UC_X86_REG_ECX, convention == Convention::Thiscall ? this_pointer : 0);

    CallResult result;
    result.control_word_before = x87_control_word();
    result.mxcsr_control_before = mxcsr() & ~0x3Fu;
    const int depth_before = x87_depth();
    m.instructions = 0;

    run(address, return_address);

    result.instructions = m.instructions;
    result.eax = m.reg(UC_X86_REG_EAX);
    result.bytes_removed = m.reg(UC_X86_REG_ESP) - (sp + 4);
    const int depth_after = x87_depth();
    if (returns == Returns::Double && depth_after > depth_before) {
        run(return_address, return_address + store_result_size);
        const std::vector<uint8_t> stored = read(result_address, 8);
        std::memcpy(&result.st0_bits, stored.data(), 8);
    }
    result.x87_depth_change = depth_after - depth_before - (returns == Returns::Double ? 1 : 0);
    result.control_word_after = x87_control_word();
    result.mxcsr_control_after = mxcsr() & ~0x3Fu;
    return result;
}

// ---------------------------------------------------------------------------

Module &Machine::load(const std::string &path)
{
    return load(PeImage::read_file(path));
}

Module &Machine::load(PeImage image)
{
    Impl &m = *impl_;
    const uint32_t size = page_align(image.size_of_image());
    uint32_t base = image.image_base();
    if (!m.range_free(base, size)) {
        if (image.relocations().empty())
            throw LoadError(image.label() + ": its address range is taken and it has no relocations");
        base = modules_from;
        while (!m.range_free(base, size)) {
            base += 0x10000;
            if (base >= modules_to)
                throw LoadError(image.label() + ": no room in the address space");
        }
    }

    m.modules.push_back(Module{base_name(image.label()), std::move(image), base, std::nullopt});
    Module &module = m.modules.back();
    const PeImage &pe = module.image;
    try {
        m.check(uc_mem_map(m.uc, base, size, UC_PROT_ALL), "mapping the image");
        const std::vector<uint8_t> zeros(size);
        write(base, zeros.data(), size);
        write(base, pe.file().data(), pe.size_of_headers());
        for (const Section &section : pe.sections()) {
            const uint32_t length = std::min(section.raw_size, section.mapped_size());
            if (length)
                write(base + section.rva, pe.file().data() + section.raw_offset, length);
        }
        if (const uint32_t delta = base - pe.image_base()) {
            for (uint32_t rva : pe.relocations())
                write32(base + rva, read32(base + rva) + delta);
            write32(base + pe.image_base_field_offset(), base);
        }
        m.bind_imports(module);
        m.set_up_tls(module);
        const CallResult attached = notify(module, 1);
        if (attached.eax == 0)
            throw LoadError(module.name + ": the DLL entry refused process attach");
    } catch (...) {
        m.release(module);
        m.modules.pop_back();
        throw;
    }
    return module;
}

void Machine::unload(Module &module)
{
    Impl &m = *impl_;
    auto found = std::find_if(m.modules.begin(), m.modules.end(), [&](const Module &x) { return &x == &module; });
    if (found == m.modules.end())
        throw LoadError("unloading a module that is not loaded");
    struct Release {
        Impl &m;
        std::list<Module>::iterator it;
        ~Release()
        {
            m.release(*it);
            m.modules.erase(it);
        }
    } release{m, found};
    notify(module, 0);
}

CallResult Machine::notify(const Module &module, uint32_t reason)
{
    const Args args = Args().u32(module.base).u32(reason).u32(0);
    if (const auto &tls = module.image.tls(); tls && tls->callbacks_address) {
        const uint32_t delta = module.base - module.image.image_base();
        for (uint32_t at = tls->callbacks_address + delta;; at += 4) {
            const uint32_t callback = read32(at);
            if (!callback)
                break;
            call(callback, Convention::Stdcall, args, Returns::Int);
        }
    }
    if (!module.image.entry_rva()) {
        CallResult none;
        none.eax = 1;
        return none;
    }
    return call(module.base + module.image.entry_rva(), Convention::Stdcall, args, Returns::Int);
}

} // namespace host
