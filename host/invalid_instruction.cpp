#include "invalid_instruction.h"

namespace host::x86
{

namespace
{

constexpr uint8_t lock_prefix = 0xF0;

bool is_prefix(uint8_t byte)
{
    switch (byte) {
    case 0x26: // segment overrides
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66: // operand size
    case 0x67: // address size
    case 0xF0: // lock
    case 0xF2: // repne
    case 0xF3: // rep
        return true;
    default:
        return false;
    }
}

// The ModRM byte's fields.
unsigned mod_of(uint8_t modrm)
{
    return modrm >> 6;
}

unsigned reg_of(uint8_t modrm)
{
    return (modrm >> 3) & 7;
}

// Whether `opcode` (after 0F when `two_byte`) with this ModRM's reg field
// is one of the read-modify-write instructions LOCK may prefix; the operand
// must also be in memory.
bool lockable(bool two_byte, uint8_t opcode, unsigned reg)
{
    if (two_byte) {
        switch (opcode) {
        case 0xAB: // bts
        case 0xB3: // btr
        case 0xBB: // btc
        case 0xB0: // cmpxchg
        case 0xB1:
        case 0xC0: // xadd
        case 0xC1:
            return true;
        case 0xBA: // bts, btr, btc with an immediate
            return reg >= 5;
        case 0xC7: // cmpxchg8b
            return reg == 1;
        default:
            return false;
        }
    }
    if (opcode < 0x40 && (opcode & 7) < 2) // add, or, adc, sbb, and, sub, xor with a memory destination
        return opcode < 0x38;              // but not cmp
    switch (opcode) {
    case 0x80: // the same group with an immediate, but not cmp
    case 0x81:
    case 0x82:
    case 0x83:
        return reg != 7;
    case 0x86: // xchg
    case 0x87:
        return true;
    case 0xF6: // not, neg
    case 0xF7:
        return reg == 2 || reg == 3;
    case 0xFE: // inc, dec
    case 0xFF:
        return reg <= 1;
    default:
        return false;
    }
}

} // namespace

bool rejected_by_processor(const uint8_t *code, size_t size)
{
    size_t at = 0;
    bool locked = false;
    while (at < size && is_prefix(code[at]))
        locked |= code[at++] == lock_prefix;
    const bool two_byte = at < size && code[at] == 0x0F;
    const size_t opcode_at = at + (two_byte ? 1 : 0);
    if (opcode_at + 1 >= size) // no ModRM byte to judge by
        return false;
    const uint8_t opcode = code[opcode_at];
    const uint8_t modrm = code[opcode_at + 1];
    // call far and jmp far take their target from memory only.
    if (!two_byte && opcode == 0xFF && mod_of(modrm) == 3 && (reg_of(modrm) == 3 || reg_of(modrm) == 5))
        return true;
    return locked && (mod_of(modrm) == 3 || !lockable(two_byte, opcode, reg_of(modrm)));
}

} // namespace host::x86
