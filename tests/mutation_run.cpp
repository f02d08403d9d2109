// Runs tarnex-call on seeded random mutants of the three built DLLs, each in
// a child process of its own, and reports every mutant that crashes it, runs
// over the time limit or grows over the memory limit. A run that ends with
// exit status 0, 1 or 2 is fine: an answer, a refusal or a failed call.
//
// Not part of the test suite (it takes minutes); see the README, "Longer runs
// and measurements". The mutant with index N of seed S is the same bytes on
// every run, and every bad one is kept for rerunning by hand.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// What is called in each DLL: the same calls build.sh shows.

struct Target {
    // The path of the DLL is TARNEX_DLL_DIR joined with file; init, returns and args pass
    // unchanged to tarnex-call as the words of its command line.
    const char *file;
    std::string init;
    const char *returns;
    std::string export_name;
    std::vector<std::string> args;
};

// Mutant N is made from targets[N % 3], so the mutants take the three DLLs in turn; the undamaged
// runs use this order too.
const Target targets[] = {
    {"serrick.dll", "CorvaneInit", "int", "CorvaneRecalc", {"i:1", "d:10.0", "d:0.0", "d:5.0", "d:1.0"}},
    {"pexmoor.dll", "pexmoorInit", "double", "getQ", {"i:7", "i:3", "d:2.0", "d:0.5"}},
    {"vantrel.dll", "vantrelInit", "double", "getdNChan", {"d:0", "d:0", "d:7.0", "d:2.0"}},
};

// Builds the argv for execv: tarnex-call, --init NAME, --returns TYPE, the DLL path, the export,
// then its arguments. For serrick and x.dll this is TARNEX_CALL --init CorvaneInit --returns int
// x.dll CorvaneRecalc i:1 d:10.0 d:0.0 d:5.0 d:1.0. The first word has to be a path, because
// start() hands it to execv, which does not search PATH.
std::vector<std::string> command_for(const Target &target, const std::string &dll)
{
    std::vector<std::string> command{TARNEX_CALL, "--init", target.init, "--returns", target.returns, dll};
    command.push_back(target.export_name);
    command.insert(command.end(), target.args.begin(), target.args.end());
    return command;
}

// Puts `between` only between words and never before the first one; used to print a bad mutant's
// rerun command.
std::string joined(const std::vector<std::string> &words, const char *between)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : between) + w;
    return text;
}

// Lower-case hex with a 0x prefix: 4096 gives "0x1000". The 24 chars hold the 18 of the largest
// 64-bit value plus the terminator.
std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// ---------------------------------------------------------------------------
// The places in a PE32 file worth damaging, found by walking the undamaged
// file: header fields, data directories, section headers, the entries of the
// export, import, relocation and TLS tables, and where code starts.

struct Field {
    // A file offset, not an RVA, so the mutator can write here directly.
    uint32_t offset;
    uint32_t size; // 2 or 4
    std::string what;
};

// The file offset where execution of one entry point, export or TLS callback begins.
struct CodeStart {
    uint32_t offset;
    std::string what;
};

// Built once per undamaged DLL and then shared by every mutant of that DLL.
struct Layout {
    std::vector<Field> fields;
    std::vector<CodeStart> code;
};

// Only so many entries of one table, so that no long table crowds out the
// headers when a field is picked at random.
constexpr uint32_t entries_per_table = 12;

// Reads only the undamaged file and never changes it. Every u16/u32 read that would run past the
// end gives 0 rather than failing, so an odd file yields fewer fields, not an error. read() moves
// layout_ out, so it is meant to be called once.
class LayoutReader
{
  public:
    explicit LayoutReader(const Bytes &file) : file_(file) {}

    // Header fields are added first. The section table has to be read before the export, import,
    // relocation and TLS walks, because offset_of needs sections_ to map their RVAs.
    Layout read(const Target &target)
    {
        // e_lfanew at 0x3C gives the PE signature. The optional header starts after the 4-byte
        // signature and the 20-byte file header.
        const uint32_t pe = u32(0x3C);
        const uint32_t optional = pe + 24;
        add(0x3C, 4, "e_lfanew");
        add(pe + 4, 2, "Machine");
        add(pe + 6, 2, "NumberOfSections");
        add(pe + 20, 2, "SizeOfOptionalHeader");
        add(pe + 22, 2, "Characteristics");
        add(optional, 2, "Magic");
        // These nine dwords lie back to back from optional+4, so entry i sits at optional+4+4i.
        // SizeOfCode is at +4, ImageBase at +28 and FileAlignment at +36.
        const char *optional_fields[] = {"SizeOfCode",
                                         "SizeOfInitializedData",
                                         "SizeOfUninitializedData",
                                         "AddressOfEntryPoint",
                                         "BaseOfCode",
                                         "BaseOfData",
                                         "ImageBase",
                                         "SectionAlignment",
                                         "FileAlignment"};
        for (uint32_t i = 0; i < std::size(optional_fields); ++i)
            add(optional + 4 + 4 * i, 4, optional_fields[i]);
        add(optional + 56, 4, "SizeOfImage");
        add(optional + 60, 4, "SizeOfHeaders");
        add(optional + 70, 2, "DllCharacteristics");
        add(optional + 72, 4, "SizeOfStackReserve");
        add(optional + 80, 4, "SizeOfHeapReserve");
        add(optional + 92, 4, "NumberOfRvaAndSizes");
        // There are 16 directories of 8 bytes from optional+96, each an address then a size.
        // Below, 0 is read as exports, 1 as imports, 5 as relocations and 9 as TLS.
        for (uint32_t d = 0; d < 16; ++d) {
            add(optional + 96 + 8 * d, 4, "directory " + std::to_string(d) + " address");
            add(optional + 100 + 8 * d, 4, "directory " + std::to_string(d) + " size");
        }

        // offset_of needs SizeOfHeaders. The TLS callback pointers are virtual addresses, so
        // ImageBase is kept in order to subtract it.
        image_base_ = u32(optional + 28);
        size_of_headers_ = u32(optional + 60);
        // The section table follows the optional header, whose size is read from
        // SizeOfOptionalHeader rather than assumed. Each section header is 40 bytes.
        const uint32_t section_table = optional + u16(pe + 20);
        for (uint32_t s = 0; s < u16(pe + 6); ++s) {
            const uint32_t header = section_table + 40 * s;
            const std::string name = "section " + std::to_string(s) + " ";
            add(header, 4, name + "Name");
            add(header + 8, 4, name + "VirtualSize");
            add(header + 12, 4, name + "VirtualAddress");
            add(header + 16, 4, name + "SizeOfRawData");
            add(header + 20, 4, name + "PointerToRawData");
            add(header + 36, 4, name + "Characteristics");
            // The span is the larger of VirtualSize and SizeOfRawData. offset_of also checks
            // raw_size, so only bytes present in the file map.
            sections_.push_back(
                {u32(header + 12), std::max(u32(header + 8), u32(header + 16)), u32(header + 20), u32(header + 16)});
        }

        // AddressOfEntryPoint, at optional+16, is an RVA; code() drops it when it maps to no file
        // bytes.
        code(u32(optional + 16), "the DLL entry");
        read_exports(u32(optional + 96), target);
        read_imports(u32(optional + 104));
        read_relocations(u32(optional + 96 + 5 * 8), u32(optional + 100 + 5 * 8));
        read_tls(u32(optional + 96 + 9 * 8));
        return std::move(layout_);
    }

  private:
    struct SectionSpan {
        uint32_t rva, size, raw_offset, raw_size;
    };

    // Little-endian reads that give 0 when the value would pass the end of the file, so a header
    // field beyond a short file reads as zero.
    uint32_t u16(uint32_t at) const { return at + 2 <= file_.size() ? file_[at] | file_[at + 1] << 8 : 0; }
    uint32_t u32(uint32_t at) const { return at + 4 <= file_.size() ? u16(at) | u16(at + 2) << 16 : 0; }

    // Maps an RVA to a file offset. An RVA inside the headers maps to itself; otherwise the first
    // covering section is used. A section at RVA 0x1000 with raw offset 0x400 maps 0x1234 to
    // 0x634. The result is nullopt for an RVA in no section's file bytes.
    std::optional<uint32_t> offset_of(uint32_t rva) const
    {
        if (rva < size_of_headers_)
            return rva;
        for (const SectionSpan &s : sections_)
            if (rva >= s.rva && rva - s.rva < s.size && rva - s.rva < s.raw_size)
                return s.raw_offset + (rva - s.rva);
        return std::nullopt;
    }

    // Drops fields that would run past the end of the file, so the mutator can always find each
    // Field whole in the original bytes.
    void add(uint32_t offset, uint32_t size, std::string what)
    {
        if (offset + size <= file_.size())
            layout_.fields.push_back({offset, size, std::move(what)});
    }

    // An RVA that maps to no file bytes adds nothing.
    void add_at(uint32_t rva, uint32_t size, const std::string &what)
    {
        if (const auto offset = offset_of(rva))
            add(*offset, size, what);
    }

    void code(uint32_t rva, const std::string &what)
    {
        if (const auto offset = offset_of(rva))
            layout_.code.push_back({*offset, what});
    }

    // Reads a NUL-terminated name and stops at the end of the file. An RVA that maps nowhere gives
    // an empty string, which matches no export name.
    std::string string_at(uint32_t rva) const
    {
        std::string text;
        for (auto offset = offset_of(rva); offset && *offset < file_.size() && file_[*offset]; ++*offset)
            text += char(file_[*offset]);
        return text;
    }

    // The directory fields start at +12 and are 4 bytes each. Name is at +12, NumberOfFunctions at
    // +20, NumberOfNames at +24, AddressOfFunctions at +28, AddressOfNames at +32 and
    // AddressOfNameOrdinals at +36.
    void read_exports(uint32_t rva, const Target &target)
    {
        const char *fields[] = {"Name",
                                "Base",
                                "NumberOfFunctions",
                                "NumberOfNames",
                                "AddressOfFunctions",
                                "AddressOfNames",
                                "AddressOfNameOrdinals"};
        for (uint32_t i = 0; i < std::size(fields); ++i)
            add_at(rva + 12 + 4 * i, 4, std::string("export directory ") + fields[i]);
        const auto offset = offset_of(rva);
        if (!offset)
            return;
        const uint32_t functions = u32(*offset + 28), names = u32(*offset + 32), ordinals = u32(*offset + 36);
        // Only the first entries_per_table function addresses become fields.
        for (uint32_t i = 0; i < std::min(u32(*offset + 20), entries_per_table); ++i)
            add_at(functions + 4 * i, 4, "export address " + std::to_string(i));
        // Every name is walked so that the target's export and Init are found wherever they sit;
        // only the first twelve become fields.
        for (uint32_t i = 0; i < u32(*offset + 24); ++i) {
            if (i < entries_per_table) {
                add_at(names + 4 * i, 4, "export name pointer " + std::to_string(i));
                add_at(ordinals + 2 * i, 2, "export name ordinal " + std::to_string(i));
            }
            const auto ordinal = offset_of(ordinals + 2 * i);
            const auto name_pointer = offset_of(names + 4 * i);
            if (!ordinal || !name_pointer)
                continue;
            const std::string name = string_at(u32(*name_pointer));
            // The name's ordinal indexes AddressOfFunctions directly to reach the function's RVA.
            // Only the export that tarnex-call calls and the Init export become code starts.
            const auto function = offset_of(functions + 4 * u16(*ordinal));
            if (function && (name == target.export_name || name == target.init))
                code(u32(*function), "the code of " + name);
        }
    }

    // Import descriptors are 20 bytes each. The walk ends at one whose Name, at +12, is 0, or at
    // one that maps nowhere. Twelve slots from OriginalFirstThunk, at +0, become fields whenever
    // they map, whatever the real length of the thunk array.
    void read_imports(uint32_t rva)
    {
        for (uint32_t d = 0;; ++d) {
            const auto descriptor = offset_of(rva + 20 * d);
            if (!descriptor || u32(*descriptor + 12) == 0)
                return;
            const std::string name = "import " + std::to_string(d) + " ";
            add(*descriptor, 4, name + "OriginalFirstThunk");
            add(*descriptor + 12, 4, name + "Name");
            add(*descriptor + 16, 4, name + "FirstThunk");
            for (uint32_t t = 0; t < entries_per_table; ++t)
                add_at(u32(*descriptor) + 4 * t, 4, name + "thunk " + std::to_string(t));
        }
    }

    // SizeOfBlock, at +4, includes the block's 8-byte header, so `at` moves by it. A size under 8
    // stops the walk, since `at` would not advance. Blocks of 0x10 and 0x0C in a 0x1C directory
    // give blocks 0 and 1; then at=0x1C fails the test at+8<=size.
    void read_relocations(uint32_t rva, uint32_t size)
    {
        for (uint32_t at = 0, block = 0; at + 8 <= size; ++block) {
            const auto offset = offset_of(rva + at);
            if (!offset || u32(*offset + 4) < 8)
                return;
            const std::string name = "relocation block " + std::to_string(block) + " ";
            add(*offset, 4, name + "VirtualAddress");
            add(*offset + 4, 4, name + "SizeOfBlock");
            add(*offset + 8, 2, name + "first entry");
            at += u32(*offset + 4);
        }
    }

    // The PE32 TLS fields are 4 bytes each from the start. AddressOfCallBacks, at +12, is a
    // virtual address that points at a zero-ended array of callback VAs. Both the array slots and
    // the code they point at are recorded, up to twelve.
    void read_tls(uint32_t rva)
    {
        const char *fields[] = {"StartAddressOfRawData", "EndAddressOfRawData", "AddressOfIndex", "AddressOfCallBacks",
                                "SizeOfZeroFill"};
        for (uint32_t i = 0; i < std::size(fields); ++i)
            add_at(rva + 4 * i, 4, std::string("TLS ") + fields[i]);
        const auto offset = offset_of(rva);
        // A zero directory address means no TLS, though 0 would map into the headers.
        if (!rva || !offset)
            return;
        const uint32_t callbacks = u32(*offset + 12) - image_base_;
        for (uint32_t i = 0; i < entries_per_table; ++i) {
            const auto callback = offset_of(callbacks + 4 * i);
            if (!callback || u32(*callback) == 0)
                return;
            add(*callback, 4, "TLS callback " + std::to_string(i));
            code(u32(*callback) - image_base_, "TLS callback " + std::to_string(i));
        }
    }

    // A reference: the Bytes have to outlive the reader. run() reads them from a live Original in
    // one expression.
    const Bytes &file_;
    uint32_t image_base_ = 0;
    uint32_t size_of_headers_ = 0;
    std::vector<SectionSpan> sections_;
    Layout layout_;
};

// ---------------------------------------------------------------------------
// Mutations: each changes the bytes and says what it did.

struct Original {
    // target points into targets; layout was read from exactly these bytes.
    const Target *target;
    Bytes bytes;
    Layout layout;
};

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

// Picked in three of eight cases for 4-byte values.
const uint32_t interesting32[] = {0,          1,          2,          4,          0x7F,       0x80,       0xFF,
                                  0x100,      0x1000,     0xFFFF,     0x10000,    0x100000,   0x0FFFFFFF, 0x10000000,
                                  0x3FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFF000, 0xFFFFFFFE, 0xFFFFFFFF};
// The 2-byte counterparts, picked in one of three cases for 2-byte fields.
const uint16_t interesting16[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};

// All randomness comes from rng_, seeded only by the seed and the index, and the calls come in a
// fixed order. So the same original, seed and index give the same bytes and change text on every
// run. run() makes a new Mutator for each mutant.
class Mutator
{
  public:
    Mutator(const Original &original, uint64_t seed, uint64_t index) : original_(original)
    {
        // std::seed_seq takes 32-bit values, so each 64-bit number is split into halves: seed 1
        // and index 5 give {1, 0, 5, 0}.
        std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index), uint32_t(index >> 32)};
        rng_.seed(seq);
    }

    // One mutation most of the time, up to four at once now and then.
    Bytes mutate(std::string &changes)
    {
        Bytes file = original_.bytes;
        // In one case of four, below(4)==0 gives 2 to 4 mutations; otherwise 1. A cut to zero
        // length ends the loop, since each later kind needs at least one byte.
        const int mutations = below(4) == 0 ? 2 + below(3) : 1;
        for (int m = 0; m < mutations && !file.empty(); ++m) {
            const std::string what = mutate_once(file);
            // The caller passes an empty string; its descriptions are joined with "; ".
            changes += (changes.empty() ? "" : "; ") + what;
        }
        return file;
    }

  private:
    // Uniform in 0..n-1. n has to be at least 1, since n-1 would wrap to the largest value for 0.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    uint32_t any32() { return uint32_t(rng_()); }
    template <typename T, size_t N> T pick(const T (&values)[N]) { return values[below(N)]; }

    // A little-endian read where bytes past the end count as 0, since an earlier cut may have
    // shortened the file below a field of the original layout.
    static uint32_t get(const Bytes &file, uint32_t at, uint32_t size)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < size && at + i < file.size(); ++i)
            value |= uint32_t(file[at + i]) << (8 * i);
        return value;
    }

    // Bytes past the end are skipped, so a field cut in half is only half written.
    static void put(Bytes &file, uint32_t at, uint32_t size, uint32_t value)
    {
        for (uint32_t i = 0; i < size && at + i < file.size(); ++i)
            file[at + i] = uint8_t(value >> (8 * i));
    }

    // For 2 bytes, one of three cases: an interesting value, old plus or minus 1 wrapped to 16
    // bits, or 16 random bits. For 4 bytes: interesting in three of eight, plus or minus 1, plus
    // or minus 0x1000, doubled, the file size or 0x1000 more (0x6000 or 0x7000 for a 0x6000-byte
    // file), else random. The sums wrap modulo 2^32.
    uint32_t new_value(uint32_t old, uint32_t size, uint32_t file_size)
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
            // The -1 converts to 0xFFFFFFFF, so an old value of 0 gives 0xFFFFFFFF.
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

    // kind 0-39 changes a layout field, 40-54 a code start, 55-69 flips a bit, 70-79 writes random
    // bytes, 80-91 changes an aligned word and 92-99 cuts the file. With no fields or code starts,
    // those ranges fall through: kind 10 with neither becomes a bit flip.
    std::string mutate_once(Bytes &file)
    {
        const auto size = uint32_t(file.size());
        const uint32_t kind = below(100);
        if (kind < 40 && !original_.layout.fields.empty()) {
            // The offsets come from the original layout and may lie past the end after an earlier
            // cut; get and put handle that.
            const Field &f = original_.layout.fields[below(uint32_t(original_.layout.fields.size()))];
            const uint32_t value = new_value(get(file, f.offset, f.size), f.size, size);
            put(file, f.offset, f.size, value);
            return f.what + " = " + hex(value);
        }
        if (kind < 55 && !original_.layout.code.empty()) {
            const CodeStart &at = original_.layout.code[below(uint32_t(original_.layout.code.size()))];
            // One time in four, 1 to 16 random bytes go in; otherwise a piece from code_pieces.
            // Both are clipped at the end of the file.
            if (below(4) == 0) {
                const uint32_t length = 1 + below(16);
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
            // below(size) needs a size of at least 1, which the loop in mutate ensures.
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
            // Rounded down to a multiple of 4, so 0x1237 becomes 0x1234.
            const uint32_t at = below(size) & ~3u, value = new_value(get(file, at, 4), 4, size);
            put(file, at, 4, value);
            return "the word at " + hex(at) + " = " + hex(value);
        }
        // The new length is 0..size-1, so a cut always removes at least one byte; 0 empties the
        // file and ends further mutations.
        const uint32_t length = below(size);
        file.resize(length);
        return "cut to " + hex(length) + " bytes";
    }

    const Original &original_;
    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------
// Child processes, several at a time, each watched for time and memory.

struct Limits {
    // seconds counts wall time from the start of the child; megabytes bounds its resident memory.
    double seconds = 10;
    long megabytes = 512;
};

struct Job {
    std::string dll;
    std::vector<std::string> command;
    std::string out_path;
    std::string err_path;
};

// status is the raw wait status. The killed flags record that run_jobs sent SIGKILL, so classify
// can tell a limit from a crash.
struct Outcome {
    int status = 0;
    bool killed_for_time = false;
    bool killed_for_memory = false;
    double seconds = 0;
    long max_rss_kb = 0;
};

// statm counts pages, and its second field is the resident count. 300 pages of 4096 bytes give
// 1200 KiB. An unreadable file, as for a child already gone, leaves both at 0 and gives 0.
long resident_kb(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// argv is built before fork and points into job.command. The child swaps stdin for /dev/null and
// stdout and stderr for the job's files, then execs. Status 126 (a failed redirect) and 127 (a
// failed exec) both count as OddExit.
pid_t start(const Job &job)
{
    std::vector<char *> argv;
    for (const std::string &word : job.command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(job.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(job.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs jobs 0..count-1, up to `parallel` at once; `make` gives job i just
// before it starts, `done` hears how it ended.
void run_jobs(uint64_t count, int parallel, const Limits &limits, const std::function<Job(uint64_t)> &make,
              const std::function<void(uint64_t, const Job &, const Outcome &)> &done)
{
    struct Running {
        uint64_t index;
        Job job;
        pid_t pid;
        Clock::time_point started;
        Outcome outcome;
    };
    std::vector<Running> running;
    uint64_t next = 0;
    // Runs until every job has started and every child has been reaped.
    while (next < count || !running.empty()) {
        // Fills free slots; make runs in the parent just before start, so a mutant is written only
        // when a slot is free.
        while (running.size() < size_t(parallel) && next < count) {
            Job job = make(next);
            const pid_t pid = start(job);
            running.push_back({next++, std::move(job), pid, Clock::now(), {}});
        }
        // Polls each millisecond instead of blocking in wait, so that time and memory can be
        // checked for every running child between reaps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto r = running.begin(); r != running.end();) {
            int status = 0;
            rusage usage{};
            // With WNOHANG this returns 0 while the child runs. usage is that child's own rusage;
            // on Linux its ru_maxrss is in KiB, as max_rss_kb is.
            const pid_t ended = wait4(r->pid, &status, WNOHANG, &usage);
            const double seconds = std::chrono::duration<double>(Clock::now() - r->started).count();
            if (ended == r->pid) {
                r->outcome.status = status;
                r->outcome.seconds = seconds;
                r->outcome.max_rss_kb = std::max(r->outcome.max_rss_kb, long(usage.ru_maxrss));
                done(r->index, r->job, r->outcome);
                r = running.erase(r);
                continue;
            }
            // The sample is taken only between polls, so a short peak can be missed; the final
            // ru_maxrss covers it.
            const long rss = resident_kb(r->pid);
            r->outcome.max_rss_kb = std::max(r->outcome.max_rss_kb, rss);
            const bool over_time = seconds > limits.seconds, over_memory = rss > limits.megabytes * 1024;
            // SIGKILL goes out once, and the flags stay set until a later pass reaps the child, so
            // a dying child is not killed twice. When both limits pass at once, time wins.
            if ((over_time || over_memory) && !r->outcome.killed_for_time && !r->outcome.killed_for_memory) {
                r->outcome.killed_for_time = over_time;
                r->outcome.killed_for_memory = over_memory && !over_time;
                kill(r->pid, SIGKILL);
            }
            ++r;
        }
    }
}

// ---------------------------------------------------------------------------

std::string file_text(const std::string &path)
{
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What tarnex-call printed, without the file name it starts with.
std::string answer_in(const std::string &path)
{
    const std::string text = file_text(path);
    // Keeps the text from the first space on. With no space, find gives npos and min turns it into
    // size, so the result is empty.
    return text.substr(std::min(text.find(' '), text.size()));
}

std::string last_line(const std::string &text)
{
    // Trailing newlines go first, then the text after the last newline left is kept. "a\nb\n\n"
    // gives "b", and empty text gives "". Control and non-ASCII bytes become '?', and lines longer
    // than 200 chars are cut with "...".
    std::string line = text.substr(0, text.find_last_not_of('\n') + 1);
    line = line.substr(line.find_last_of('\n') + 1);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// The defaults match usage_text.
struct Options {
    uint64_t seed = 1;
    uint64_t count = 3000;
    int jobs = 2;
    std::string dir;
    Limits limits;
};

const char usage_text[] =
    "usage: mutation-run [--seed N] [--count N] [--jobs N] [--dir DIR] [--seconds S] [--megabytes M]\n"
    "  defaults: seed 1, 3000 mutants, 2 at a time, a new directory in $TMPDIR or /tmp, 10 s, 512 MB\n";

// Exits with 2, the status that main also returns for other failures.
[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "mutation-run: %s\n%s", problem.c_str(), usage_text);
    std::exit(2);
}

// Options come in pairs; --help in any option position prints usage and exits 0. The isdigit test
// rejects a sign or leading space that strtoull would take. Zero is refused except for --seed,
// --dir takes any text and --jobs is capped at 64. An unknown option is named only if its value is
// a number.
Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
        if (i + 1 == argc)
            usage("the option " + option + " needs a value");
        const std::string value = argv[i + 1];
        char *end = nullptr;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        const bool number = !value.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(value[0]));
        if (option == "--dir")
            o.dir = value;
        else if (!number || (n == 0 && option != "--seed"))
            usage("bad value '" + value + "' for " + option);
        else if (option == "--seed")
            o.seed = n;
        else if (option == "--count")
            o.count = n;
        else if (option == "--jobs")
            o.jobs = int(std::min(n, 64ull));
        else if (option == "--seconds")
            o.limits.seconds = double(n);
        else if (option == "--megabytes")
            o.limits.megabytes = long(n);
        else
            usage("unknown option '" + option + "'");
    }
    return o;
}

// An asked-for directory may already exist. Otherwise mkdtemp fills in the XXXXXX in place, hence
// pattern.data(), under TMPDIR if it is set and non-empty, or under /tmp.
std::string make_directory(const std::string &asked)
{
    if (!asked.empty()) {
        if (mkdir(asked.c_str(), 0755) != 0 && errno != EEXIST)
            usage("cannot make " + asked + ": " + std::strerror(errno));
        return asked;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnex-mutants-XXXXXX";
    if (!mkdtemp(pattern.data()))
        usage("cannot make a directory like " + pattern);
    return pattern;
}

// An empty file counts as unreadable, since file_text gives "" for both.
Bytes read_bytes(const std::string &path)
{
    const std::string text = file_text(path);
    if (text.empty())
        throw std::runtime_error("cannot read " + path);
    return Bytes(text.begin(), text.end());
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Order matters: the fine classes come first, so run() tests c <= CommandLine. class_count sizes
// the arrays.
enum Class { Answered, Refused, CommandLine, Crash, Hang, OverMemory, OddExit, class_count };

const char *class_names[class_count] = {"exit 0 (answered)",          "exit 1 (refused or call failed)",
                                        "exit 2 (command line)",      "crash (killed by a signal)",
                                        "hang (over the time limit)", "over the memory limit",
                                        "other exit status"};

// Time is checked first, then memory, then a signal. A child killed for time also ends by a
// signal, but it counts as Hang. A run that ends on its own over the time limit, before a poll
// kills it, is still a Hang.
Class classify(const Outcome &o, const Limits &limits)
{
    if (o.killed_for_time || o.seconds > limits.seconds)
        return Hang;
    if (o.killed_for_memory || o.max_rss_kb > limits.megabytes * 1024)
        return OverMemory;
    if (WIFSIGNALED(o.status))
        return Crash;
    switch (WEXITSTATUS(o.status)) {
    case 0:
        return Answered;
    case 1:
        return Refused;
    case 2:
        return CommandLine;
    default:
        return OddExit;
    }
}

std::string how_it_ended(const Outcome &o)
{
    if (o.killed_for_time || o.killed_for_memory)
        return "killed by this run";
    if (WIFSIGNALED(o.status))
        return std::string("signal ") + std::to_string(WTERMSIG(o.status)) + " (" + strsignal(WTERMSIG(o.status)) + ")";
    return "exit " + std::to_string(WEXITSTATUS(o.status));
}

// Keeps the largest seconds and RSS and which mutant had each; on a tie the one reaped first
// stays. Mutant 0 is reported when no value passed 0.
struct Extreme {
    double seconds = 0;
    long kb = 0;
    uint64_t slowest = 0, largest = 0;

    void add(uint64_t index, const Outcome &o)
    {
        if (o.seconds > seconds)
            seconds = o.seconds, slowest = index;
        if (o.max_rss_kb > kb)
            kb = o.max_rss_kb, largest = index;
    }

    void print(const char *which) const
    {
        // kb/1024 truncates, so 2047 KiB prints 1 MB.
        std::printf("%s, the slowest: %.2f s (mutant %" PRIu64 "), the largest: %ld MB (mutant %" PRIu64 ")\n", which,
                    seconds, slowest, kb / 1024, largest);
    }
};

int run(const Options &options)
{
    const std::string dir = make_directory(options.dir);
    std::vector<Original> originals;
    for (const Target &target : targets) {
        // Each DLL is read and laid out once; all its mutants start from these bytes.
        Original original{&target, read_bytes(std::string(TARNEX_DLL_DIR) + "/" + target.file), {}};
        original.layout = LayoutReader(original.bytes).read(target);
        originals.push_back(std::move(original));
    }

    // The undamaged DLLs first: their answers are what a mutant is compared
    // with, and a failure here means the run itself is broken.
    std::vector<std::string> original_answers(originals.size());
    bool originals_answer = true;
    // The undamaged DLLs run one at a time. Their output files are removed after their answers are
    // read.
    run_jobs(
        originals.size(), 1, options.limits,
        [&](uint64_t i) {
            const std::string stem = dir + "/original-" + std::to_string(i);
            const std::string dll = std::string(TARNEX_DLL_DIR) + "/" + originals[i].target->file;
            return Job{dll, command_for(*originals[i].target, dll), stem + ".out", stem + ".err"};
        },
        [&](uint64_t i, const Job &job, const Outcome &o) {
            // The answer is kept even when the run failed; the run then stops anyway.
            original_answers[i] = answer_in(job.out_path);
            if (classify(o, options.limits) != Answered) {
                std::fprintf(stderr, "mutation-run: the undamaged %s does not answer: %s\n", originals[i].target->file,
                             last_line(file_text(job.err_path)).c_str());
                originals_answer = false;
            }
            std::remove(job.out_path.c_str());
            std::remove(job.err_path.c_str());
        });
    // Exits with 2 before any mutant has run.
    if (!originals_answer)
        return 2;

    std::printf("mutation run: seed %" PRIu64 ", %" PRIu64 " mutants of %zu DLLs, %d at a time, limits %.0f s and "
                "%ld MB\n",
                options.seed, options.count, originals.size(), options.jobs, options.limits.seconds,
                options.limits.megabytes);
    // Flushed so that the header shows at once when stdout is a file or a pipe, before minutes of
    // work.
    std::fflush(stdout);

    uint64_t counts[class_count] = {};
    uint64_t answered_differently = 0;
    Extreme all, fine;
    // Holds one change text per mutant. make fills it, and done prints and clears it.
    std::vector<std::string> changes(options.count);
    const auto started = Clock::now();
    run_jobs(
        options.count, options.jobs, options.limits,
        [&](uint64_t index) {
            // Each DLL gets every third mutant: 3000 mutants give 1000 each.
            const Original &original = originals[index % originals.size()];
            const Bytes mutant = Mutator(original, options.seed, index).mutate(changes[index]);
            const std::string file = original.target->file;
            // Seed 1 and index 42 of serrick.dll give dir/serrick-1-42 for the .dll, .out and .err
            // files.
            const std::string stem = dir + "/" + file.substr(0, file.find('.')) + "-" + std::to_string(options.seed) +
                                     "-" + std::to_string(index);
            write_bytes(stem + ".dll", mutant);
            return Job{stem + ".dll", command_for(*original.target, stem + ".dll"), stem + ".out", stem + ".err"};
        },
        [&](uint64_t index, const Job &job, const Outcome &o) {
            const Class c = classify(o, options.limits);
            ++counts[c];
            all.add(index, o);
            // A fine run's files are removed, so only bad mutants stay in the directory.
            if (c <= CommandLine) {
                fine.add(index, o);
                // The mutant's path differs from the original's, which is why answer_in drops the
                // file name before the answers are compared.
                if (c == Answered && answer_in(job.out_path) != original_answers[index % originals.size()])
                    ++answered_differently;
                std::remove(job.dll.c_str());
                std::remove(job.out_path.c_str());
                std::remove(job.err_path.c_str());
                changes[index].clear();
                return;
            }
            std::printf("bad: seed %" PRIu64 " mutant %" PRIu64 ": %s, %s after %.2f s, %ld MB; %s\n", options.seed,
                        index, class_names[c], how_it_ended(o).c_str(), o.seconds, o.max_rss_kb / 1024,
                        changes[index].c_str());
            const std::string message = last_line(file_text(job.err_path));
            if (!message.empty())
                std::printf("     last message: %s\n", message.c_str());
            // The mutant file stays on disk, so this command reruns it by hand.
            std::printf("     rerun: %s\n", joined(job.command, " ").c_str());
            std::fflush(stdout);
            changes[index].clear();
        });
    const double total = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("\n");
    for (int c = 0; c < class_count; ++c)
        std::printf("%-34s %8" PRIu64 "\n", class_names[c], counts[c]);
    std::printf("%-34s %8" PRIu64 "\n", "  of exit 0, another answer", answered_differently);
    all.print("of all runs");
    // The fine extremes are printed only when at least one fine run was seen.
    if (counts[Answered] + counts[Refused] + counts[CommandLine] > 0)
        fine.print("of the fine runs");
    std::printf("%.0f s in all\n", total);
    const uint64_t bad = counts[Crash] + counts[Hang] + counts[OverMemory] + counts[OddExit];
    // rmdir removes only an empty directory: a run with no bad mutant has removed every file it
    // wrote, and an asked-for directory holding other files stays.
    if (bad == 0) {
        rmdir(dir.c_str());
        std::printf("no bad mutant\n");
        return 0;
    }
    std::printf("%" PRIu64 " bad mutants, kept in %s\n", bad, dir.c_str());
    // Exits with 1 when bad mutants were found, 0 when none, 2 when the run itself failed.
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A failed fork, an unreadable DLL or a failed write ends the run with 2.
    try {
        return run(parse(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mutation-run: %s\n", e.what());
        return 2;
    }
}
