// The few encodings the emulator cannot be handed: it aborts the process
// while translating them, where the processor raises an invalid-opcode fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::x86
{

// Whether the instruction at the start of `code` (its first `size` bytes,
// which may stop short of its end) is a far call or far jump through a
// register, or carries a LOCK prefix it cannot take. An instruction cut
// short is not judged: the run faults where the bytes end.
bool rejected_by_processor(const uint8_t *code, size_t size);

} // namespace host::x86
