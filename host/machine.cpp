// The calls: argument blocks laid out as the 32-bit conventions lay them,
// exports called within a budget and a time limit, results and the state a
// call leaves read back; and the handles to loaded modules.
#include "loader.h"

#include <cstring>

namespace host
{

// Appends the value lowest byte first as one 4-byte slot, so 0x12345678 adds the bytes 78 56 34
// 12.
Args &Args::u32(uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(uint8_t(value >> (8 * i)));
    return *this;
}

Args &Args::i32(int32_t value)
{
    // Keeps the two's-complement bits, so -1 becomes the four bytes FF FF FF FF.
    return u32(uint32_t(value));
}

// Adds the 8 bytes lowest first and pads nothing. A real that follows one integer therefore starts
// at offset 4.
Args &Args::bits64(uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(uint8_t(value >> (8 * i)));
    return *this;
}

Args &Args::f64(double value)
{
    // Copying the bits with memcpy keeps the sign of zero and any NaN payload, which a numeric
    // conversion would not.
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits64(bits);
}

double CallResult::real() const
{
    // The reverse of f64: st0_bits holds what the fstp stub stored, read back as a double.
    double value;
    std::memcpy(&value, &st0_bits, 8);
    return value;
}

const std::string &Module::name() const
{
    // name() and loaded() read the record directly, so they still work after an unload, when every
    // other accessor goes through record().
    return record_->name;
}

bool Module::loaded() const
{
    return record_->loaded;
}

const ModuleRecord &Module::record() const
{
    if (!record_->loaded)
        throw CallError(printable(record_->name) + " has been unloaded");
    return *record_;
}

uint32_t Module::base() const
{
    return record().base;
}

const PeImage &Module::image() const
{
    return record().image;
}

std::optional<uint32_t> Module::tls_slot() const
{
    return record().tls_slot;
}

std::optional<uint32_t> Module::address_of(std::string_view export_name) const
{
    const ExportEntry *entry = image().exports().by_name(export_name);
    // A forwarded export has no code in this module, so it gets nothing, just as an unknown name
    // does.
    if (!entry || entry->forwarder)
        return std::nullopt;
    return base() + entry->rva;
}

std::optional<uint32_t> Module::address_of(uint32_t ordinal) const
{
    const ExportEntry *entry = image().exports().by_ordinal(ordinal);
    // Ordinal 0 is refused even if by_ordinal returns an entry for it.
    if (ordinal == 0 || !entry || entry->forwarder)
        return std::nullopt;
    return base() + entry->rva;
}

uint32_t Module::require(std::string_view export_name) const
{
    // Forwarding is checked first, so the error names the target rather than claiming the export
    // is missing.
    if (const ExportEntry *entry = image().exports().by_name(export_name); entry && entry->forwarder)
        throw CallError(printable(name()) + "!" + printable(export_name) + ": forwarded to " +
                        printable(*entry->forwarder) + ", which this host does not load");
    if (auto address = address_of(export_name))
        return *address;
    throw CallError(printable(name()) + " has no export named " + printable(export_name));
}

// ---------------------------------------------------------------------------

Machine::Machine(const MachineOptions &options)
    : emulator_(options.x87_control_word, options.mxcsr), loader_(std::make_unique<Loader>(emulator_)),
      budget_(options.instruction_budget), notification_budget_(options.notification_budget),
      time_limit_(options.time_limit)
{
    loader_->set_up_stand_ins();
    emulator_.on_interrupt([this](uint32_t number, uint32_t eip) { loader_->on_interrupt(number, eip); });

    // A callee's final ret lands on end_of_run. Each run is told to stop at that address, which
    // ends the call.
    emulator_.write(layout::return_address, end_of_run, sizeof end_of_run);
    // fstp qword [result]: pops a binary64 result, NaN bits intact.
    const uint8_t store_result[] = {0xDD, 0x1D, uint8_t(layout::result), uint8_t(layout::result >> 8),
                                    0,    0,    end_of_run[0],           end_of_run[1]};
    // The fstp takes a 32-bit absolute address with its top two bytes written as zero, so
    // layout::result must lie below 0x10000. The stop bytes sit at offset 6, right after the
    // 6-byte instruction.
    emulator_.write(layout::store_result, store_result, sizeof store_result);
}

Machine::~Machine() = default;

uint32_t Machine::place_code(const void *code, uint32_t size)
{
    const uint32_t address = emulator_.allocate_code(size);
    emulator_.write(address, code, size);
    return address;
}

uint16_t Machine::x87_control_word()
{
    return emulator_.x87(X87Register::control_word);
}

void Machine::set_x87_control_word(uint16_t control_word)
{
    emulator_.set_x87(X87Register::control_word, control_word);
}

uint32_t Machine::mxcsr()
{
    return emulator_.reg(Register::mxcsr);
}

// The MXCSR without its exception flags (bits 0-5): a calculation may
// raise those, but not change the rounding, masks or subnormal handling.
uint32_t Machine::mxcsr_control()
{
    // Clears only the flags, so 0x1FA1 gives 0x1F80.
    return mxcsr() & ~0x3Fu;
}

void Machine::set_mxcsr(uint32_t mxcsr)
{
    emulator_.set_reg(Register::mxcsr, mxcsr);
}

uint16_t Machine::x87_status_word()
{
    return emulator_.x87(X87Register::status_word);
}

void Machine::set_x87_status_word(uint16_t status_word)
{
    emulator_.set_x87(X87Register::status_word, status_word);
}

// The x87 stack has no depth register: TOP counts pushes modulo 8, so it
// tells an empty stack from a full one only with the tag word, which marks
// each empty register 11. The depth is the count of the others.
int Machine::x87_depth()
{
    // Each register has a 2-bit tag. 0xFFFF marks all eight empty, giving depth 0. 0x3FFF leaves
    // the top pair 00, giving depth 1.
    const uint16_t tags = emulator_.x87(X87Register::tag_word);
    int depth = 0;
    for (int i = 0; i < 8; ++i)
        depth += ((tags >> (2 * i)) & 3) != 3;
    return depth;
}

CallResult Machine::call(uint32_t address, Convention convention, const Args &args, Returns returns,
                         uint32_t this_pointer)
{
    // Each call starts a fresh budget and time limit.
    emulator_.start_budget(budget_, time_limit_);
    return call_within_budget(address, convention, args, returns, this_pointer);
}

CallResult Machine::call(const Module &module, std::string_view export_name, Convention convention, const Args &args,
                         Returns returns, uint32_t this_pointer)
{
    // Built before require, because an unloaded handle can no longer give anything but its name.
    const std::string where = printable(module.name()) + "!" + printable(export_name);
    uint32_t address;
    try {
        address = module.require(export_name);
    } catch (const CallError &e) {
        // The messages for a loaded module already name the module and export. The "has been
        // unloaded" message names only the DLL, so it gets the prefix.
        if (module.loaded())
            throw;
        throw CallError(where + ": " + e.what());
    }
    // Told before running, so a watcher knows the export if the call crashes or hangs.
    tell(where);
    try {
        return call(address, convention, args, returns, this_pointer);
    } catch (const CallError &e) {
        throw CallError(where + ": " + e.what());
    }
}

CallResult Machine::call_within_budget(uint32_t address, Convention convention, const Args &args, Returns returns,
                                       uint32_t this_pointer)
{
    const std::vector<uint8_t> &bytes = args.bytes();
    if (bytes.size() > max_argument_bytes)
        throw CallError("more than " + std::to_string(max_argument_bytes) + " bytes of arguments");
    // Some room above the frame, as a real caller's own frame would leave.
    uint32_t sp = layout::stack_top - 256 - uint32_t(bytes.size());
    if (!bytes.empty())
        write(sp, bytes.data(), uint32_t(bytes.size()));
    // For 12 argument bytes, the arguments start at stack_top-268 and the return address goes at
    // stack_top-272, where a call instruction would push it.
    sp -= 4;
    write32(sp, layout::return_address);
    emulator_.set_reg(Register::esp, sp);
    // A zero EBP ends any frame-pointer chain the callee walks.
    emulator_.set_reg(Register::ebp, 0);
    // ECX carries the object only for thiscall; the other conventions get zero.
    emulator_.set_reg(Register::ecx, convention == Convention::Thiscall ? this_pointer : 0);

    CallResult result;
    // Taken before the run, so a pushed result can be told apart from values already on the x87
    // stack.
    const FloatingPointState before = floating_point_state();

    result.instructions = emulator_.run(address, layout::return_address);

    result.eax = emulator_.reg(Register::eax);
    const uint32_t esp = emulator_.reg(Register::esp);
    // After ret, ESP must lie between just above the return address and stack_top; anything else
    // means the callee unbalanced the stack.
    if (esp < sp + 4 || esp > layout::stack_top)
        throw CallError("returned with the stack pointer at " + hex(esp) + ", outside the caller's frame (" +
                        hex(sp + 4) + "-" + hex(layout::stack_top) + ")");
    // A stdcall callee that pops 12 bytes gives 12; a cdecl callee gives 0.
    result.bytes_removed = esp - (sp + 4);
    const int depth_after = x87_depth();
    // Pops only when a double was asked for and the stack grew. Otherwise real_returned stays
    // false and st0_bits stays 0.
    if (returns == Returns::Double && depth_after > before.x87_depth) {
        // Runs just the fstp stub, stopping at its end_of_run bytes.
        emulator_.run(layout::store_result, layout::store_result + 6);
        const std::vector<uint8_t> stored = read(layout::result, 8);
        std::memcpy(&result.st0_bits, stored.data(), 8);
        result.real_returned = true;
    }
    // Reported after the pop, so a sound double-returning call shows a depth change of 0.
    report_floating_point_state(result, before); // with the result popped, if there was one
    return result;
}

Machine::FloatingPointState Machine::floating_point_state()
{
    return {x87_control_word(), mxcsr_control(), x87_depth()};
}

void Machine::report_floating_point_state(CallResult &result, const FloatingPointState &before)
{
    result.control_word_before = before.control_word;
    result.mxcsr_control_before = before.mxcsr_control;
    result.control_word_after = x87_control_word();
    result.mxcsr_control_after = mxcsr_control();
    result.x87_depth_change = x87_depth() - before.x87_depth;
}

void Machine::tell(const std::string &where)
{
    // With no observer set, the step is not reported anywhere.
    if (step_observer_)
        step_observer_(where);
}

} // namespace host
