/*
 * Turns one undamaged DLL into a mutant by applying one or more random edits to a copy of its
 * bytes. Each edit is chosen from a draw stream keyed by the seed and the mutant index, so the
 * same pair always gives the same bytes. mutate copies the original and calls mutate_once a few
 * times. Each call does one of these: rewrites a header or table field from the Layout, overwrites
 * a code start with random bytes or a fixed code piece, flips a bit, scribbles random bytes,
 * rewrites an aligned word, or truncates the file. new_value supplies replacement numbers, and get
 * and put read and write little-endian values, clipped at the end of the file.
 */
#include "mutator.h"

#include "text.h"

namespace mutation
{

using host::hex;

namespace
{

struct CodePiece {
    const char *what;
    Bytes bytes;
};

// Code that a loader or caller has to survive: endless loops, stops, faults,
// a wild jump, a stack that is not balanced, and writes over its own page.
const CodePiece code_pieces[] = {
    {"jmp $", {0xEB, 0xFE}},
    {"hlt", {0xF4}},
    {"int3", {0xCC}},
    {"ud2", {0x0F, 0x0B}},
    {"int 0x2e", {0xCD, 0x2E}},
    {"sysenter", {0x0F, 0x34}},
    {"ret 0xFFFF", {0xC2, 0xFF, 0xFF}},
    {"ret", {0xC3}},
    {"mov eax,0x200000; jmp eax", {0xB8, 0x00, 0x00, 0x20, 0x00, 0xFF, 0xE0}},
    {"jmp esp", {0xFF, 0xE4}},
    {"push 0 forever", {0x6A, 0x00, 0xEB, 0xFC}},
    {"call $ forever", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
    // call next; pop eax; add [eax+0x10],al; jmp back to the add
    {"writes its own page forever", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0x00, 0x40, 0x10, 0xEB, 0xFB}},
    // call next; pop edi; mov ecx,0x10000000; rep stosb
    {"rep stosb of 256 MiB from here", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5F, 0xB9, 0x00, 0x00, 0x00, 0x10, 0xF3, 0xAA}},
    {"jmp far away", {0xE9, 0x00, 0x00, 0x00, 0x40}},
    {"pop esp; ret", {0x5C, 0xC3}},
};

const uint32_t interesting32[] = {0,          1,          2,          4,          0x7F,       0x80,       0xFF,
                                  0x100,      0x1000,     0xFFFF,     0x10000,    0x100000,   0x0FFFFFFF, 0x10000000,
                                  0x3FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFF000, 0xFFFFFFFE, 0xFFFFFFFF};
const uint16_t interesting16[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};

// Reads size bytes little-endian starting at at. Bytes past the end of the file count as zero, so
// a field cut short by an earlier truncation reads as just its surviving low bytes.
uint32_t get(const Bytes &file, uint32_t at, uint32_t size)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < size && at + i < file.size(); ++i)
        value |= uint32_t(file[at + i]) << (8 * i);
    return value;
}

// Writes the low size bytes of value little-endian. Bytes that would fall past the end of the file
// are dropped, so writing into a truncated field changes only what remains.
void put(Bytes &file, uint32_t at, uint32_t size, uint32_t value)
{
    for (uint32_t i = 0; i < size && at + i < file.size(); ++i)
        file[at + i] = uint8_t(value >> (8 * i));
}

} // namespace

// Keeps references to original and layout, so both must outlive the Mutator. The draw stream is
// keyed by the seed and the text "mutant N", which gives each index its own repeatable stream.
Mutator::Mutator(const Bytes &original, const Layout &layout, uint64_t seed, uint64_t index)
    : original_(original), layout_(layout), draw_(seed, "mutant " + std::to_string(index))
{
}

Bytes Mutator::mutate(std::string &changes)
{
    Bytes file = original_;
    // One draw in four gives 2, 3 or 4 mutations; otherwise there is just one.
    const int mutations = below(4) == 0 ? 2 + int(below(3)) : 1;
    // The loop stops early once a cut has left the file empty, since every other mutation draws an
    // offset below the size.
    for (int m = 0; m < mutations && !file.empty(); ++m) {
        const std::string what = mutate_once(file);
        changes += (changes.empty() ? "" : "; ") + what;
    }
    return file;
}

// Two-byte values stay within 16 bits; for example, a step down from 0 gives (0 + 0xFFFF) & 0xFFFF
// = 0xFFFF. For four-byte values, three draws in eight pick from interesting32, and case 6 points
// either at the end of the file or one page past it.
uint32_t Mutator::new_value(uint32_t old, uint32_t size, uint32_t file_size)
{
    if (size == 2) {
        switch (below(3)) {
        case 0:
            return pick(interesting16);
        case 1:
            return (old + (below(2) ? 1 : 0xFFFF)) & 0xFFFF;
        default:
            return any32() & 0xFFFF;
        }
    }
    switch (below(8)) {
    case 0:
    case 1:
    case 2:
        return pick(interesting32);
    case 3:
        return old + (below(2) ? 1 : -1);
    case 4:
        return old + (below(2) ? 0x1000 : -0x1000);
    case 5:
        return old * 2;
    case 6:
        return file_size + below(2) * 0x1000;
    default:
        return any32();
    }
}

std::string Mutator::mutate_once(Bytes &file)
{
    const auto size = uint32_t(file.size());
    const uint32_t kind = below(100);
    // The thresholds on kind split the 100 draws: below 40 a layout field, 40–54 a code start,
    // 55–69 a bit flip, 70–79 random bytes, 80–91 an aligned word, and 92–99 a cut. When the
    // layout has no fields or no code starts, those draws fall through to the next case.
    if (kind < 40 && !layout_.fields.empty()) {
        const Field &f = layout_.fields[below(uint32_t(layout_.fields.size()))];
        const uint32_t value = new_value(get(file, f.offset, f.size), f.size, size);
        put(file, f.offset, f.size, value);
        return f.what + " = " + hex(value);
    }
    if (kind < 55 && !layout_.code.empty()) {
        const CodeStart &at = layout_.code[below(uint32_t(layout_.code.size()))];
        if (below(4) == 0) {
            const uint32_t length = 1 + below(16);
            // Writes stop at the end of the file.
            for (uint32_t i = 0; i < length && at.offset + i < size; ++i)
                file[at.offset + i] = uint8_t(any32());
            return std::to_string(length) + " random bytes at " + at.what;
        }
        const CodePiece &piece = pick(code_pieces);
        for (size_t i = 0; i < piece.bytes.size() && at.offset + i < size; ++i)
            file[at.offset + i] = piece.bytes[i];
        return "'" + std::string(piece.what) + "' at " + at.what;
    }
    if (kind < 70) {
        const uint32_t at = below(size);
        const int bit = int(below(8));
        file[at] ^= uint8_t(1 << bit);
        return "bit " + std::to_string(bit) + " flipped at " + hex(at);
    }
    if (kind < 80) {
        const uint32_t at = below(size), length = 1 + below(8);
        for (uint32_t i = 0; i < length && at + i < size; ++i)
            file[at + i] = uint8_t(any32());
        return std::to_string(length) + " random bytes at " + hex(at);
    }
    if (kind < 92) {
        // Masking clears the low two bits, so a draw of 0x1237 rewrites the four bytes at 0x1234.
        const uint32_t at = below(size) & ~3u, value = new_value(get(file, at, 4), 4, size);
        put(file, at, 4, value);
        return "the word at " + hex(at) + " = " + hex(value);
    }
    // below(size) is less than size, so a cut always removes at least one byte and can leave the
    // file empty, which ends the loop in mutate.
    const uint32_t length = below(size);
    file.resize(length);
    return "cut to " + hex(length) + " bytes";
}

} // namespace mutation
