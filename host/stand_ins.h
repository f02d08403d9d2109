// What the host layer binds a DLL's imports to: the few KERNEL32.dll and
// msvcrt.dll functions the mingw run-time's start-up and clean-up use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace host
{

class Emulator;

// A stand-in's view of the call: the emulated thread stopped inside it,
// with the return address on top of the stack and the arguments above.
class StandInCall
{
  public:
    StandInCall(Emulator &emulator, uint32_t stack_pointer) : emulator(emulator), stack_pointer_(stack_pointer) {}
    uint32_t arg(unsigned index) const;
    Emulator &emulator;

  private:
    uint32_t stack_pointer_;
};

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
