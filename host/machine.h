// An emulated 32-bit x86 thread that loads PE32 DLLs the way the Windows
// loader does (map, relocate, bind imports, run TLS callbacks and the entry)
// and calls their exports with the platform's calling conventions.
#pragma once

#include "emulator.h"
#include "pe_image.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

enum class Convention { Stdcall, Cdecl, Thiscall };
enum class Returns { Int, Double }; // EAX, or a binary64 in ST(0)

// The argument block as the 32-bit conventions lay it out: in declaration
// order, 4-byte integers and 8-byte reals with no gaps.
class Args
{
  public:
    Args &i32(int32_t value);
    Args &u32(uint32_t value);
    Args &f64(double value);
    Args &bits64(uint64_t value);
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

struct CallResult {
    uint32_t eax = 0;
    uint64_t st0_bits = 0;      // the popped ST(0) as binary64, for Returns::Double
    bool real_returned = false; // Returns::Double: the call left a value on the x87 stack
    uint32_t bytes_removed = 0;
    int x87_depth_change = 0; // after the result is popped: 0 for a sound call
    uint16_t control_word_before = 0;
    uint16_t control_word_after = 0;
    uint32_t mxcsr_control_before = 0; // MXCSR without its exception flags
    uint32_t mxcsr_control_after = 0;
    uint64_t instructions = 0; // emulated instructions the call executed

    int32_t value() const { return int32_t(eax); }
    double real() const;
    // The x87 control word, the MXCSR control bits and the x87 stack depth
    // are as the caller left them.
    bool floating_point_state_kept() const
    {
        return control_word_before == control_word_after && mxcsr_control_before == mxcsr_control_after &&
               x87_depth_change == 0;
    }
};

struct ModuleRecord;

// A module as the machine hands it out: a handle that stays safe to hold
// and copy after the module is unloaded, when everything but name() and
// loaded() refuses with a CallError (and unloading it again is a LoadError).
class Module
{
  public:
    const std::string &name() const;
    bool loaded() const;
    uint32_t base() const;
    const PeImage &image() const;
    std::optional<uint32_t> tls_slot() const; // its TLS index, when it has TLS

    // As GetProcAddress: nothing for an unknown name, ordinal 0 or an
    // ordinal past the table.
    std::optional<uint32_t> address_of(std::string_view export_name) const;
    std::optional<uint32_t> address_of(uint32_t ordinal) const;
    // Like address_of, but a missing or forwarded export is a CallError.
    uint32_t require(std::string_view export_name) const;

  private:
    friend class Machine;
    explicit Module(std::shared_ptr<ModuleRecord> record) : record_(std::move(record)) {}
    // The record of a loaded module; a CallError once it is unloaded.
    const ModuleRecord &record() const;

    std::shared_ptr<ModuleRecord> record_;
};

struct MachineOptions {
    uint16_t x87_control_word = 0x027F; // 53-bit precision, nearest, all masked
    uint32_t mxcsr = 0x1F80;
    uint64_t instruction_budget = 200'000'000; // for each call
    // For a load's TLS callbacks and DLL entry together, and for each later
    // notification: a sound start-up takes a few thousand.
    uint64_t notification_budget = 10'000'000;
    // How long each call, and each load's or later notification's TLS
    // callbacks and entry together, may run.
    std::chrono::milliseconds time_limit{10'000};
};

class Machine
{
  public:
    // The most argument bytes one call takes, far beyond any export's
    // arguments; a larger block is a CallError.
    static constexpr uint32_t max_argument_bytes = 0x10000;
    // What a stand-in call takes out of the instruction budget: it stops the
    // engine and runs host code, so a loop around one (a lock that spins
    // with Sleep, say) would otherwise run its budget a hundred times slower.
    static constexpr uint64_t stand_in_cost = 1000;

    explicit Machine(const MachineOptions &options = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Maps with each section's protection, relocates where its preferred
    // range is not free, binds imports and sends process attach, all within
    // one instruction budget and the time limit. Every failure is a LoadError naming the file
    // and the step.
    Module load(const std::string &path);
    Module load(PeImage image);
    // Sends process detach and frees the module's memory, its TLS slot and
    // the slot's block; from then on the module refuses every use.
    void unload(const Module &module);

    // The TLS callbacks, then the DLL entry, as the loader calls them, all
    // within one instruction budget and the time limit.
    CallResult notify(const Module &module, uint32_t reason);

    // One call within the instruction budget and the time limit; throws
    // CallError.
    CallResult call(uint32_t address, Convention convention, const Args &args, Returns returns,
                    uint32_t this_pointer = 0);
    // The same, for an export found by name; errors name the export.
    CallResult call(const Module &module, std::string_view export_name, Convention convention, const Args &args,
                    Returns returns, uint32_t this_pointer = 0);

    uint32_t read32(uint32_t address) { return emulator_.read32(address); }
    void write32(uint32_t address, uint32_t value) { emulator_.write32(address, value); }
    std::vector<uint8_t> read(uint32_t address, uint32_t size) { return emulator_.read(address, size); }
    void write(uint32_t address, const void *data, uint32_t size) { emulator_.write(address, data, size); }
    // Zeroed memory from the emulated heap, readable and writable; it stays
    // until the machine goes.
    uint32_t allocate(uint32_t size) { return emulator_.allocate(size); }
    // Places code where it can run (the heap and the stack cannot).
    uint32_t place_code(const void *code, uint32_t size);

    uint16_t x87_control_word();
    void set_x87_control_word(uint16_t control_word);
    uint32_t mxcsr();
    uint32_t mxcsr_control();
    void set_mxcsr(uint32_t mxcsr);
    uint16_t x87_status_word();
    void set_x87_status_word(uint16_t status_word);
    int x87_depth();

    void set_instruction_budget(uint64_t budget) { budget_ = budget; }

    // Told where the machine is before each step that can fail: "FILE: STEP"
    // for the steps of a load (as a LoadError names them), "DLL!EXPORT" for
    // a call by export name. A watcher outside the process can then name
    // the step a crash or a hang happened in.
    void on_step(std::function<void(const std::string &where)> observer) { step_observer_ = std::move(observer); }

  private:
    struct Loader;
    void tell(const std::string &where);
    // What a call or notification must leave as it found it.
    struct FloatingPointState {
        uint16_t control_word;
        uint32_t mxcsr_control;
        int x87_depth;
    };
    FloatingPointState floating_point_state();
    // Fills in the result's before and after fields, the after ones as the
    // state is now.
    void report_floating_point_state(CallResult &result, const FloatingPointState &before);
    CallResult call_within_budget(uint32_t address, Convention convention, const Args &args, Returns returns,
                                  uint32_t this_pointer);
    CallResult notify_within_budget(const ModuleRecord &module, uint32_t reason);

    Emulator emulator_;
    std::unique_ptr<Loader> loader_;
    uint64_t budget_;
    uint64_t notification_budget_;
    std::chrono::milliseconds time_limit_;
    std::function<void(const std::string &)> step_observer_;
};

} // namespace host
