// What the host does with files that are damaged or built to harm it: each
// is refused with one printable line naming the file and the step, or loads
// and answers, in bounded time and memory. Most fixtures are the shipped
// serrick.dll with bytes changed, added or cut; the rest are a device, a
// pipe, a directory, a file too large to read and a file that is not there.
#include "damaged_dll.h"
#include "temporary_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnex_test;
using host::Args;
using host::Convention;
using host::Returns;

namespace
{

// x86 code for the fixtures.
const std::vector<uint8_t> jump_into_heap = {0xB8, 0x00, 0x00, 0x20, 0x00, 0xFF, 0xE0}; // mov eax,0x200000; jmp eax
// The entry and call rows that run this expect the host's privileged instruction or protection
// fault message. For the entry, that message gives the spare code's address.
const std::vector<uint8_t> halt = {0xF4};
// The 12 bytes that ret pops are the three 4-byte arguments a DLL entry or TLS callback gets under
// stdcall, so the caller's stack stays balanced. The zero left in eax is what the host reports as
// "refused (it returned 0)".
const std::vector<uint8_t> refuse = {0x31, 0xC0, 0xC2, 0x0C, 0x00};          // xor eax,eax; ret 12
// Used as a TLS callback: the host must report the read of address 0 as unmapped memory and fail
// the load, naming the callback.
const std::vector<uint8_t> read_null = {0xA1, 0, 0, 0, 0, 0xC2, 0x0C, 0x00}; // mov eax,[0]; ret 12
// Makes 1025 TLS callbacks cost almost nothing, so the limit on their count, not the instruction
// budget, is what stops that load.
const std::vector<uint8_t> return_at_once = {0xC2, 0x0C, 0x00};              // ret 12
// mov ecx,500; loop $; mov eax,1; ret 12: 503 instructions
const std::vector<uint8_t> count_500 = {0xB9, 0xF4, 0x01, 0x00, 0x00, 0xE2, 0xFE, 0xB8,
                                        0x01, 0x00, 0x00, 0x00, 0xC2, 0x0C, 0x00};

// mov byte [address], 0x90; jmp back to it: code that rewrites itself.
std::vector<uint8_t> rewrite_itself(uint32_t address)
{
    // The 32-bit address is stored least significant byte first, as x86 reads it. The store comes
    // first, so the code's first act is a write into its own page, which the host reports as a
    // write to read-only memory.
    return {0xC6, 0x05, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24), 0x90,
            0xEB, 0xF7};
}

// An entry that calls strlen(text) or strncmp(text, text, -1) once, on 2 MiB
// of 'A' added to the file, then accepts.
void entry_reads_a_long_string(DamagedDll &dll, const std::string &function)
{
    // 2 << 20 is 2097152 bytes, about twenty times the 100000-instruction budget that the strlen
    // and strncmp rows give the load.
    const uint32_t size = 2 << 20;
    // append gives the new block's RVA. at_rva turns it into a file offset for writing, and va
    // turns it into the address the code pushes.
    const uint32_t text = dll.append(size);
    // Only size - 1 bytes are filled, which leaves the block's last byte as append left it.
    std::fill_n(dll.bytes.begin() + dll.at_rva(text), size - 1, 'A');
    const bool compare = function == "strncmp";
    std::vector<uint8_t> code;
    // Arguments are pushed right to left, so for strncmp the count -1 goes first, then the second
    // string, then the first string pushed after this block.
    if (compare) { // push -1; push text
        code = {0x6A, 0xFF, 0x68};
        add32(code, dll.va(text));
    }
    // strlen and strncmp both get text as their first argument. For strncmp both strings are the
    // same and the count is as large as it can be, so the comparison can't stop at a difference
    // and reads until the string ends or the budget runs out.
    code.push_back(0x68); // push text
    add32(code, dll.va(text));
    code.insert(code.end(), {0xFF, 0x15}); // call [the import's address]
    // import_slot gives the absolute address of the slot, which is what the indirect call needs
    // after the two opcode bytes.
    add32(code, import_slot(dll, function.c_str()));
    // add esp,12 or 4; mov eax,1; ret 12
    code.insert(code.end(), {0x83, 0xC4, uint8_t(compare ? 12 : 4), 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x0C, 0x00});
    // set_entry makes this the DLL's entry point, so it runs during process attach and uses the
    // load's own budget.
    dll.set_entry(code);
}

// An entry that asks VirtualQuery to write its answer to `buffer`:
// push 28; push buffer; push 0; call [VirtualQuery's import address];
// mov eax,1; ret 12.
void entry_queries_into(DamagedDll &dll, uint32_t buffer)
{
    // VirtualQuery is stdcall, so unlike the string calls it pops its own arguments and the code
    // needs no add esp afterwards.
    std::vector<uint8_t> code = {0x6A, 0x1C, 0x68};
    add32(code, buffer);
    code.insert(code.end(), {0x6A, 0x00, 0xFF, 0x15});
    add32(code, import_slot(dll, "VirtualQuery"));
    code.insert(code.end(), {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x0C, 0x00});
    dll.set_entry(code);
}

// push 1000; call [Sleep's import address]; jmp back: a lock that spins.
std::vector<uint8_t> sleep_forever(const DamagedDll &dll)
{
    // The push of 1000 is repeated each round because stdcall Sleep pops its argument. Nothing
    // ends the loop but the budget: at a thousand instructions a call, the default 10,000,000
    // lasts about 10,000 calls.
    std::vector<uint8_t> code = {0x68, 0xE8, 0x03, 0x00, 0x00, 0xFF, 0x15};
    add32(code, import_slot(dll, "Sleep"));
    // The closing jump goes back to the push, so each round calls Sleep again.
    code.insert(code.end(), {0xEB, 0xF3});
    return code;
}

// Checks that a message is one line of printable ASCII that starts with
// `start` and says `said` further on.
void expect_one_line(const std::string &text, const std::string &start, const std::string &said)
{
    // rfind from position 0 only matches at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    // Searching from start.size() keeps the prefix itself from supplying the expected words.
    EXPECT_NE(text.find(said, start.size()), std::string::npos) << text;
    // Rejecting bytes below 0x20 also rejects newline and escape. This is how the rows with
    // control bytes in names show that the host escaped them.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << text;
}

// Writes the export directory of `names` entries at the end of the file:
// every function is CorvaneRecalc and every name is `name`, one string.
void share_one_export_name(DamagedDll &dll, uint32_t names, const std::string &name)
{
    // The block holds 4 bytes per function address, 4 per name pointer and 2 per ordinal, which is
    // 10 per export, then the name and its end byte, then the directory. The extra 64 bytes cover
    // the end byte and the directory. For 0x10000 exports and a 0x10000-byte name that is 655360 +
    // 65536 + 64 bytes.
    const uint32_t functions = dll.append(names * 10 + uint32_t(name.size()) + 64);
    const uint32_t name_pointers = functions + 4 * names;
    const uint32_t ordinals = name_pointers + 4 * names;
    const uint32_t text = ordinals + 2 * names;
    const uint32_t directory = text + uint32_t(name.size()) + 1;
    // Only the name's characters are written. The byte after them is whatever append left there,
    // and the directory starts one byte further on.
    dll.put(dll.at_rva(text), std::vector<uint8_t>(name.begin(), name.end()));
    for (uint32_t i = 0; i < names; ++i) {
        // Every function slot holds CorvaneRecalc's RVA, so each export runs that code whatever
        // its ordinal.
        dll.put32(dll.at_rva(functions + 4 * i), dll.export_rva("CorvaneRecalc"));
        // All name pointers hold the same RVA, so the file stores the string once however many
        // exports it names.
        dll.put32(dll.at_rva(name_pointers + 4 * i), text);
        // Name i maps to function index i, so each name is tied to a different export, all with
        // the same code.
        dll.put16(dll.at_rva(ordinals + 2 * i), uint16_t(i));
    }
    namespace field = host::pe::export_directory;
    const uint32_t at = dll.at_rva(directory);
    dll.put32(at + field::name, text);
    // With an ordinal base of 1, function index i gets ordinal i + 1.
    dll.put32(at + field::ordinal_base, 1);
    dll.put32(at + field::number_of_functions, names);
    dll.put32(at + field::number_of_names, names);
    dll.put32(at + field::address_of_functions, functions);
    dll.put32(at + field::address_of_names, name_pointers);
    dll.put32(at + field::address_of_name_ordinals, ordinals);
    // Only the data directory entry is repointed. The original export directory stays in the file
    // unused, so CorvaneInit and the other exports lose their names.
    const uint32_t entry = dll.directory_field(host::pe::data_directory::export_table);
    dll.put32(entry + host::pe::data_directory::virtual_address, directory);
    dll.put32(entry + host::pe::data_directory::size_field, field::size);
}

// Three sections added after the last, each mapping the same added file
// data: one relocation block of `pages` pages, full of entries, which the
// directory covers in each of them.
void share_one_relocation_block(DamagedDll &dll, uint32_t pages)
{
    namespace section = host::pe::section_header;
    namespace block = host::pe::base_relocation_block;
    // For 4 pages the block is 16384 bytes: an 8-byte header and (16384 - 8) / 2 = 8188 entries.
    const uint32_t size = pages * 0x1000;
    const uint32_t raw_offset = dll.at_rva(dll.append(size));
    // One block header covers the whole buffer, and all of its entries patch page 0x3000.
    dll.put32(raw_offset + block::page_rva, 0x3000);
    dll.put32(raw_offset + block::size_of_block, size);
    // Each entry is a HIGHLOW at offset 0 of that page and is valid on its own, so only the number
    // of entries can fail the parse.
    for (uint32_t entry = block::header_size; entry < size; entry += block::entry_size)
        dll.put16(raw_offset + entry, uint16_t(host::pe::relocation_highlow << block::type_shift));

    // The count comes from the undamaged parse, so the three new headers go right after the last
    // original one.
    const uint32_t count = uint32_t(dll.original.sections().size());
    const uint32_t last = dll.section_header(count - 1);
    // Rounding the last section's end up to a page gives the first new section's RVA; an end of
    // 0x5A10 gives 0x6000.
    const uint32_t first_rva =
        (dll.get32(last + section::virtual_address) + dll.get32(last + section::virtual_size) + 0xFFF) & ~0xFFFu;
    // The three sections lie back to back in the image, size bytes each, yet all read from
    // raw_offset. The file holds the block once, while the image holds it three times.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t header = dll.section_header(count + i);
        dll.put(header, std::vector<uint8_t>(section::size, 0));
        dll.put(header + section::name, {'.', 'r', 'e', 'l', 'o', 'c', uint8_t('1' + i)});
        dll.put32(header + section::virtual_size, size);
        dll.put32(header + section::virtual_address, first_rva + i * size);
        dll.put32(header + section::size_of_raw_data, size);
        dll.put32(header + section::pointer_to_raw_data, raw_offset);
        // Readable initialized data that is neither writable nor executable.
        dll.put32(header + section::characteristics, host::pe::section_read | host::pe::section_initialized_data);
    }
    // Raising the section count and the size of image makes the three sections part of the image,
    // so the directory set below, which spans all three, lies inside it.
    dll.put16(dll.file_header() + host::pe::file_header::number_of_sections, uint16_t(count + 3));
    dll.put32(dll.size_of_image_field(), first_rva + 3 * size);
    const uint32_t directory = dll.directory_field(host::pe::data_directory::base_relocation_table);
    // The directory covers 3 * size bytes from the first new section, so the parser walks the one
    // block three times. For 4 pages that is 24564 entries.
    dll.put32(directory + host::pe::data_directory::virtual_address, first_rva);
    dll.put32(directory + host::pe::data_directory::size_field, 3 * size);
}

// ---------------------------------------------------------------------------

// What a message says after its step: fixed text, or text made from the
// damaged file, for numbers that serrick.dll's linker chose.
struct Said {
    // The lambda keeps only the pointer, which stays valid for the string literals the rows pass.
    Said(const char *text) : text([text](const DamagedDll &) { return std::string(text); }) {}
    // The constraint lets only callables that take a DamagedDll and return a string match. A row
    // can then give a literal or such a lambda, and the right constructor is picked implicitly.
    template <typename Make, typename = std::enable_if_t<std::is_invocable_r_v<std::string, Make, const DamagedDll &>>>
    Said(Make make) : text(std::move(make))
    {
    }

    // text is called only after damage has run, so any number it reads comes from the file that
    // was actually loaded.
    std::function<std::string(const DamagedDll &)> text;
};

// One row of LoadFails: the damage to apply, the step the error must name and what the error must
// say after it.
struct LoadFailure {
    const char *what;
    std::function<void(DamagedDll &)> damage;
    const char *step; // what the message names after the file
    Said message;     // what it says further on
    // The instruction budget given to the machine. The default 10,000,000 is the figure the budget
    // messages quote, and rows that test running out set less.
    uint64_t notification_budget = 10'000'000;
};

// gtest prints each row by its label instead of dumping its bytes.
void PrintTo(const LoadFailure &f, std::ostream *out)
{
    *out << f.what;
}

class LoadFails : public testing::TestWithParam<LoadFailure>
{
};

TEST_P(LoadFails, WithOneLineNamingTheFileAndTheStep)
{
    const LoadFailure &f = GetParam();
    // Each DamagedDll starts from the shipped file, so rows never see each other's damage.
    DamagedDll dll;
    f.damage(dll);
    host::MachineOptions options;
    // The budget is set in the options before the Machine is built, which is how it applies to
    // this load.
    options.notification_budget = f.notification_budget;
    host::Machine machine(options);
    try {
        // parse sits inside the try too, so a LoadError from either parsing or loading satisfies
        // the row. Any other exception fails the test.
        machine.load(host::PeImage::parse(dll.bytes, "damaged.dll"));
        FAIL() << "loaded";
    } catch (const host::LoadError &e) {
        // The prefix joins the name given to parse with the row's step, for example "damaged.dll:
        // parsing: ".
        expect_one_line(e.what(), "damaged.dll: " + std::string(f.step) + ": ", f.message.text(dll));
    }
    // The machine is still sound: the undamaged file loads beside it.
    expect_answers_sample(machine, machine.load(dll_path(serrick.file)));
}

// Where the first block of base relocations lies in the file.
uint32_t first_relocation_block(const DamagedDll &d)
{
    // Finds the directory's RVA and turns it into the file offset where the first block header
    // starts.
    return d.at_rva(d.directory_rva(host::pe::data_directory::base_relocation_table));
}

// What the parser says of more base relocation entries than `words`.
std::string more_relocation_entries_than(uint32_t words)
{
    // The message quotes both limits the parser names. Rows pass whichever of the two their damage
    // exceeds.
    return "more than " + std::to_string(words) +
           " base relocation entries (the 4-byte words of the image or the 2-byte words of the file)";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, LoadFails,
    testing::Values(
        LoadFailure{"empty", [](DamagedDll &d) { d.bytes.clear(); }, "parsing", "not a PE file"},
        LoadFailure{"text", [](DamagedDll &d) { d.bytes.assign(100, 'x'); }, "parsing", "not a PE file"},
        LoadFailure{"no signature", [](DamagedDll &d) { d.bytes.at(d.pe()) = 'N'; }, "parsing", "not a PE file"},
        LoadFailure{"far header", [](DamagedDll &d) { d.put16(host::pe::dos_header::e_lfanew, 0xFFF0); }, "parsing",
                    "truncated"},
        LoadFailure{"x64", [](DamagedDll &d) { d.put16(d.file_header() + host::pe::file_header::machine, 0x8664); },
                    "parsing", "not an i386 image (machine 0x8664)"},
        LoadFailure{"executable",
                    [](DamagedDll &d) {
                        // Clearing the DLL flag in the file header's characteristics makes the
                        // file an executable image, which the host refuses.
                        const uint32_t flags = d.file_header() + host::pe::file_header::characteristics;
                        d.put16(flags, uint16_t(d.get16(flags) & ~host::pe::file_dll));
                    },
                    "parsing", "not a DLL"},
        LoadFailure{"PE32+", [](DamagedDll &d) { d.put16(d.optional() + host::pe::optional_header::magic, 0x20B); },
                    "parsing", "not a PE32 optional header"},
        LoadFailure{"cut", [](DamagedDll &d) { d.bytes.resize(0x600); }, "parsing", "runs past the end of the file"},
        LoadFailure{"entry outside", [](DamagedDll &d) { d.put32(d.entry_field(), 0x7FFF0000); }, "parsing",
                    "the entry point at 0x7fff0000 lies outside the image"},
        LoadFailure{"headers past their size", [](DamagedDll &d) { d.put32(d.size_of_headers_field(), 0x100); },
                    "parsing", "beyond the size of headers 0x100"},
        LoadFailure{"image of 256 MiB", [](DamagedDll &d) { d.put32(d.size_of_image_field(), 0x10000000); }, "parsing",
                    "size of image 0x10000000 is 0 or larger than 0x4000000"},
        LoadFailure{"image of 512 MiB", [](DamagedDll &d) { d.put32(d.size_of_image_field(), 0x20000000); }, "parsing",
                    "size of image 0x20000000 is 0 or larger than 0x4000000"},
        LoadFailure{"image based in the heap without relocations", [](DamagedDll &d) { d.rebase(0x400000, false); },
                    "mapping",
                    [](const DamagedDll &d) {
                        // The message gives the image size rounded up to a page, so the expected
                        // text rounds it the same way.
                        const uint32_t size = host::layout::align_up(d.original.size_of_image(), host::layout::page);
                        return "its preferred range of " + host::hex(size) +
                               " bytes at 0x400000 overlaps the emulated heap, and it has no relocations";
                    }},
        LoadFailure{"image reaching the kernel's half",
                    [](DamagedDll &d) {
                        // A base of 0x7FFF0000 with 0x20000 bytes of image ends at 0x80010000,
                        // past 0x80000000 where the kernel's half begins. Without relocations
                        // there is no other place to put it.
                        d.rebase(0x7FFF0000, false);
                        d.put32(d.size_of_image_field(), 0x20000);
                    },
                    "mapping", "overlaps the kernel's half of the address space"}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    Sections, LoadFails,
    testing::Values(
        // The page both would hold would be writable and executable.
        LoadFailure{"overlapping sections",
                    [](DamagedDll &d) {
                        // The +1 makes .text's virtual size reach one byte into .data.
                        const uint32_t reach = d.section(".data").rva - d.section(".text").rva + 1;
                        d.put32(d.section_header(".text") + host::pe::section_header::virtual_size, reach);
                    },
                    "parsing",
                    [](const DamagedDll &d) {
                        return "section .data at " + host::hex(d.section(".data").rva) + " and section .text at " +
                               host::hex(d.section(".text").rva) + " overlap";
                    }},
        // As the Windows loader does.
        LoadFailure{"sections out of address order",
                    [](DamagedDll &d) {
                        // Swapping the two headers in the table keeps every section's addresses
                        // but lists the later one first.
                        const uint32_t rdata = d.section_header(".rdata");
                        const uint32_t eh_frame = d.section_header(".eh_fram");
                        const std::vector<uint8_t> first(d.bytes.begin() + rdata,
                                                         d.bytes.begin() + rdata + host::pe::section_header::size);
                        const std::vector<uint8_t> second(d.bytes.begin() + eh_frame,
                                                          d.bytes.begin() + eh_frame + host::pe::section_header::size);
                        d.put(rdata, second);
                        d.put(eh_frame, first);
                    },
                    "parsing",
                    [](const DamagedDll &d) {
                        return "section .rdata at " + host::hex(d.section(".rdata").rva) + " and section .eh_fram at " +
                               host::hex(d.section(".eh_fram").rva) + " are not in address order";
                    }},
        LoadFailure{"section name with control bytes",
                    [](DamagedDll &d) {
                        // The name becomes an escape sequence and a newline, padded to the 8 bytes
                        // of a section name. Its raw data pointer is put past the file's end so
                        // that the parser names the section in its error, with the bytes shown as
                        // \x1b and \x0a.
                        const uint32_t reloc = d.section_header(".reloc");
                        d.put(reloc, {0x1B, '[', '2', 'J', '\n', 0, 0, 0});
                        d.put32(reloc + host::pe::section_header::pointer_to_raw_data, 0x7FFFFFF0);
                    },
                    "parsing", "section \\x1b[2J\\x0a runs past the end of the file"}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    Tables, LoadFails,
    testing::Values(
        LoadFailure{"export outside the image",
                    [](DamagedDll &d) {
                        // Reads the RVA of the function address table from the export directory.
                        // It then overwrites the first entry, the one the message calls ordinal 1,
                        // with 0xFFF000.
                        const uint32_t functions =
                            d.get32(d.at_rva(d.directory_rva(host::pe::data_directory::export_table)) +
                                    host::pe::export_directory::address_of_functions);
                        d.put32(d.at_rva(functions), 0x00FFF000);
                    },
                    "parsing", "export ordinal 1 at 0xfff000 lies outside the image"},
        LoadFailure{"65536 names of one overlong string",
                    [](DamagedDll &d) { share_one_export_name(d, 0x10000, std::string(0x10000, 'A')); }, "parsing",
                    "unterminated or overlong name"},
        LoadFailure{"20000 import descriptors sharing one thunk list",
                    [](DamagedDll &d) {
                        // Each of the 20000 descriptors names KERNEL32.dll and shares one thunk
                        // list of 20000 entries. About 480 KB of file thus describes 20000 × 20000
                        // = 400,000,000 imports, and the parser must stop at 65536.
                        const uint32_t count = 20000;
                        const uint32_t descriptors = d.append(24 * count + 64);
                        const uint32_t thunks = descriptors + 20 * (count + 1);
                        const uint32_t names = thunks + 4 * (count + 1);
                        // The name block starts with a 2-byte zero hint before "Sleep", so thunks
                        // point at names and the DLL's name starts 8 bytes in.
                        d.put(d.at_rva(names), {0,   0,   'S', 'l', 'e', 'e', 'p', 0,   'K', 'E', 'R',
                                                'N', 'E', 'L', '3', '2', '.', 'd', 'l', 'l', 0});
                        namespace field = host::pe::import_descriptor;
                        // The thunk list has one entry per descriptor, so the same loop fills
                        // both.
                        for (uint32_t i = 0; i < count; ++i) {
                            const uint32_t descriptor = descriptors + field::size * i;
                            d.put32(d.at_rva(descriptor + field::original_first_thunk), thunks);
                            d.put32(d.at_rva(descriptor + field::name), names + 8);
                            d.put32(d.at_rva(descriptor + field::first_thunk), thunks);
                            d.put32(d.at_rva(thunks + 4 * i), names);
                        }
                        // Only the directory's address is written, at the start of the entry where
                        // that field lies. Its size is left as it was.
                        d.put32(d.directory_field(host::pe::data_directory::import_table), descriptors);
                    },
                    "parsing", "more than 65536 imports"},
        // A block size that would wrap the offset around 2^32.
        LoadFailure{"relocation block",
                    [](DamagedDll &d) {
                        // Added in 32 bits to the block's offset, 0xFFFFFFF8 wraps round to 8
                        // bytes before the block.
                        d.put32(first_relocation_block(d) + host::pe::base_relocation_block::size_of_block, 0xFFFFFFF8);
                    },
                    "parsing", "bad base relocation block"},
        LoadFailure{"relocation directory",
                    [](DamagedDll &d) {
                        // The directory's size is made to run far past the end of the image.
                        d.put32(d.directory_field(host::pe::data_directory::base_relocation_table) +
                                    host::pe::data_directory::size_field,
                                0xFFFFFFF0);
                    },
                    "parsing", "the base relocations lie outside the image"},
        LoadFailure{"HIGHADJ relocation without its low half",
                    [](DamagedDll &d) {
                        // An entry holds its type in the top 4 bits and its page offset in the low
                        // 12. So 0x3000 is a HIGHLOW at 0x3000, and 0x4004 is a HIGHADJ at 0x3004.
                        // As the block's last entry, the HIGHADJ has no next entry to hold its low
                        // half.
                        d.add_relocation_block(0x3000, {0x3000, 0x4004});
                    },
                    "parsing", "HIGHADJ base relocation at 0x3004 without the entry for its low half"},
        LoadFailure{"relocation type 5", [](DamagedDll &d) { d.add_relocation_block(0x3000, {0x5000}); }, "parsing",
                    "unsupported base relocation type 5"},
        // Three sections map one block of 8188 entries that the file holds
        // once: more entries than the file has 2-byte words.
        LoadFailure{"sections sharing one relocation block", [](DamagedDll &d) { share_one_relocation_block(d, 4); },
                    "parsing",
                    [](const DamagedDll &d) { return more_relocation_entries_than(uint32_t(d.bytes.size() / 2)); }},
        LoadFailure{
            "more relocation entries than the image has words",
            [](DamagedDll &d) { d.add_relocation_block(0x3000, std::vector<uint16_t>(0x8000, 0x3000)); }, "parsing",
            [](const DamagedDll &d) { return more_relocation_entries_than(d.get32(d.size_of_image_field()) / 4); }},
        LoadFailure{"no stand-in", [](DamagedDll &d) { d.rename_import("Sleep", "Sleeq"); }, "binding imports",
                    "no stand-in for the import KERNEL32.dll!Sleeq"},
        LoadFailure{"import name with control bytes", [](DamagedDll &d) { d.rename_import("Sleep", "S\x1b\nep"); },
                    "binding imports", "no stand-in for the import KERNEL32.dll!S\\x1b\\x0aep"}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    StartUp, LoadFails,
    testing::Values(
        // The loader writes the TLS index where the DLL's own write would
        // land, so read-only code stops the load.
        LoadFailure{
            "TLS index in read-only code",
            [](DamagedDll &d) {
                // The TLS directory's index address is pointed at the spare code, which is
                // read-only, so the loader's own write of the index fails there.
                d.put32(d.at_rva(d.directory_rva(host::pe::data_directory::tls_table)) +
                            host::pe::tls_directory::address_of_index,
                        d.va(d.spare_code()));
            },
            "TLS",
            [](const DamagedDll &d) { return "write to read-only memory at " + host::hex(d.va(d.spare_code())); }},
        LoadFailure{"entry jumps into the heap", [](DamagedDll &d) { d.set_entry(jump_into_heap); },
                    "DLL entry for process attach", "jump to non-executable memory at 0x200000"},
        LoadFailure{
            "entry rewrites its own code", [](DamagedDll &d) { d.set_entry(rewrite_itself(d.va(d.spare_code()))); },
            "DLL entry for process attach",
            [](const DamagedDll &d) { return "write to read-only memory at " + host::hex(d.va(d.spare_code())); }},
        LoadFailure{"entry halts", [](DamagedDll &d) { d.set_entry(halt); }, "DLL entry for process attach",
                    [](const DamagedDll &d) {
                        // The expected address is the spare code's, where set_entry's code is
                        // expected to run.
                        return "privileged instruction or protection fault at " + host::hex(d.va(d.spare_code()));
                    }},
        // Each call of a stand-in takes a thousand instructions' worth of the
        // budget, so such a loop ends as soon as a loop of instructions would.
        LoadFailure{"entry calls Sleep forever", [](DamagedDll &d) { d.set_entry(sleep_forever(d)); },
                    "DLL entry for process attach", "ran past its budget of 10000000 instructions"},
        LoadFailure{"entry refuses", [](DamagedDll &d) { d.set_entry(refuse); }, "DLL entry for process attach",
                    "refused (it returned 0)"},
        // The code translated at CorvaneRecalc's address goes with the
        // module: the undamaged file, loaded at the same base after it, must
        // run its own.
        LoadFailure{"entry at an export refuses",
                    [](DamagedDll &d) {
                        // The entry point becomes CorvaneRecalc's address, whose first bytes now
                        // refuse.
                        const uint32_t recalc = d.export_rva("CorvaneRecalc");
                        d.put(d.at_rva(recalc), refuse);
                        d.put32(d.entry_field(), recalc);
                    },
                    "DLL entry for process attach", "refused (it returned 0)"},
        // A stand-in writes only where the library itself could.
        LoadFailure{"VirtualQuery over the host's code",
                    [](DamagedDll &d) { entry_queries_into(d, host::layout::return_address); },
                    "DLL entry for process attach", "KERNEL32.dll!VirtualQuery: write to read-only memory at 0x4000"},
        LoadFailure{"VirtualQuery over the library's code",
                    [](DamagedDll &d) { entry_queries_into(d, d.va(d.export_rva("CorvaneRecalc"))); },
                    "DLL entry for process attach",
                    [](const DamagedDll &d) {
                        return "KERNEL32.dll!VirtualQuery: write to read-only memory at " +
                               host::hex(d.va(d.export_rva("CorvaneRecalc")));
                    }},
        // The string stand-ins take each byte they read out of the budget.
        LoadFailure{"strlen of 2 MiB", [](DamagedDll &d) { entry_reads_a_long_string(d, "strlen"); },
                    "DLL entry for process attach", "ran past its budget of 100000 instructions", 100000},
        LoadFailure{"strncmp of 2 MiB", [](DamagedDll &d) { entry_reads_a_long_string(d, "strncmp"); },
                    "DLL entry for process attach", "ran past its budget of 100000 instructions", 100000},
        LoadFailure{"TLS callback faults", [](DamagedDll &d) { d.set_tls_callbacks(1, read_null); },
                    "TLS callback 1 for process attach", "read of unmapped memory at 0x0"},
        // 19 callbacks of 503 instructions fit in 10000, the 20th does not.
        LoadFailure{"TLS callbacks share the load's budget",
                    [](DamagedDll &d) { d.set_tls_callbacks(1000, count_500); }, "TLS callback 20 for process attach",
                    "ran past its budget of 10000 instructions", 10000},
        LoadFailure{"too many TLS callbacks", [](DamagedDll &d) { d.set_tls_callbacks(1025, return_at_once); },
                    "TLS callback 1025 for process attach", "more than 1024 TLS callbacks"}),
    row_name);

// The base relocation blocks in the opposite order, which the format
// allows.
void reverse_relocation_blocks(DamagedDll &d)
{
    const uint32_t directory = host::pe::data_directory::base_relocation_table;
    // File offset of the relocation directory. Its blocks lie there one after another, each giving
    // its own size.
    const uint32_t at = d.at_rva(d.directory_rva(directory));
    const uint32_t size = d.get32(d.directory_field(directory) + host::pe::data_directory::size_field);
    std::vector<std::vector<uint8_t>> blocks;
    // The walk takes size_of_block bytes per block until the directory's size is used up.
    for (uint32_t offset = 0; offset < size;) {
        const uint32_t block_size = d.get32(at + offset + host::pe::base_relocation_block::size_of_block);
        // A size of 0 would leave offset where it is forever. The ASSERT stops the walk by
        // returning from this function.
        ASSERT_GE(block_size, 8u);
        blocks.emplace_back(d.bytes.begin() + at + offset, d.bytes.begin() + at + offset + block_size);
        offset += block_size;
    }
    // With a single block, reversing would change nothing and the row would not test order.
    ASSERT_GT(blocks.size(), 1u);
    uint32_t offset = 0;
    // The blocks' sizes add up to what was read, so writing them back in reverse fills exactly the
    // same bytes.
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
        d.put(at + offset, *block);
        offset += uint32_t(block->size());
    }
}

// ---------------------------------------------------------------------------

enum class Lands { at_its_preferred_base, elsewhere };

// One row of LoadsAndAnswers: the change to make and whether the module must land at the changed
// file's preferred base.
struct Load {
    const char *what;
    std::function<void(DamagedDll &)> change;
    Lands lands; // the preferred base is the changed file's
};

void PrintTo(const Load &l, std::ostream *out)
{
    *out << l.what;
}

class LoadsAndAnswers : public testing::TestWithParam<Load>
{
};

TEST_P(LoadsAndAnswers, Sample)
{
    DamagedDll dll;
    GetParam().change(dll);
    host::Machine machine;
    // The image keeps the changed file's image base, so the check below compares against that
    // base, not the shipped one.
    host::Module module = machine.load(host::PeImage::parse(dll.bytes, "changed.dll"));
    // For Lands::elsewhere the check shows that the host really moved the module, so its
    // relocations had to be applied.
    if (GetParam().lands == Lands::at_its_preferred_base)
        EXPECT_EQ(module.base(), module.image().image_base());
    else
        EXPECT_NE(module.base(), module.image().image_base());
    expect_answers_sample(machine, module);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadsAndAnswers,
    testing::Values(
        Load{"based in the heap, relocated", [](DamagedDll &d) { d.rebase(0x400000, true); }, Lands::elsewhere},
        Load{"relocation blocks in reverse order, relocated",
             [](DamagedDll &d) {
                 // The blocks are reversed before rebase moves the preferred base into the heap,
                 // so the load succeeds only if the reversed blocks are applied.
                 reverse_relocation_blocks(d);
                 d.rebase(0x400000, true);
             },
             Lands::elsewhere},
        Load{"based where nothing is, without relocations", [](DamagedDll &d) { d.rebase(0x20000000, false); },
             Lands::at_its_preferred_base},
        Load{"TLS without a template",
             [](DamagedDll &d) {
                 // Zero start and end leave a TLS directory with no template data to copy.
                 const uint32_t tls = d.at_rva(d.directory_rva(host::pe::data_directory::tls_table));
                 d.put32(tls + host::pe::tls_directory::start_address_of_raw_data, 0);
                 d.put32(tls + host::pe::tls_directory::end_address_of_raw_data, 0);
             },
             Lands::at_its_preferred_base},
        Load{"image of the largest size", [](DamagedDll &d) { d.put32(d.size_of_image_field(), host::max_image_size); },
             Lands::at_its_preferred_base},
        Load{"1000 TLS callbacks within the budget", [](DamagedDll &d) { d.set_tls_callbacks(1000, count_500); },
             Lands::at_its_preferred_base}),
    row_name);

// Many export names that point at one string all name their export, and a
// call by that name reaches it.
TEST(HostileFile, ExportNamesSharingOneStringAllResolve)
{
    DamagedDll dll;
    // 4000 bytes is accepted as a name, unlike the 65536-byte name in the Tables rows.
    const std::string name(4000, 'A');
    share_one_export_name(dll, 0x10000, name);
    // The parse is checked first, and then this same image is loaded.
    const host::PeImage image = host::PeImage::parse(dll.bytes, "names.dll");
    const auto &entries = image.exports().entries;
    // One entry per name pointer: the parser must keep all 0x10000 entries although every one has
    // the same name.
    ASSERT_EQ(entries.size(), 0x10000u);
    const uint32_t recalc = dll.export_rva("CorvaneRecalc");
    // Each entry must have exactly one name, the shared string, and CorvaneRecalc's RVA.
    EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [&](const host::ExportEntry &e) {
        return e.names.size() == 1 && e.names[0] == name && e.rva == recalc;
    }));

    // CorvaneInit keeps its code but has lost its name.
    host::Machine machine;
    const host::Module module = machine.load(image);
    // CorvaneInit no longer has a name, so it is called by its address: the base plus its RVA from
    // the undamaged exports. It runs before the call by the shared name.
    machine.call(module.base() + dll.export_rva("CorvaneInit"), Convention::Stdcall, {}, Returns::Int);
    // The call by the shared name must run CorvaneRecalc's code on sample_count.
    EXPECT_EQ(machine.call(module, name, Convention::Stdcall, sample_count, Returns::Int).value(), 4);
}

// ---------------------------------------------------------------------------

struct CallFailure {
    const char *what;
    std::function<void(DamagedDll &)> damage;
    // Text the CallError must contain after "damaged.dll!CorvaneRecalc: ".
    const char *message;
};

void PrintTo(const CallFailure &f, std::ostream *out)
{
    *out << f.what;
}

// Puts `code` where CorvaneRecalc's was.
std::function<void(DamagedDll &)> recalc_runs(std::vector<uint8_t> code)
{
    // The code is captured by value, so each row keeps its own bytes until the damage runs. Only
    // the first code.size() bytes of the export are overwritten.
    return [code](DamagedDll &d) { d.put(d.at_rva(d.export_rva("CorvaneRecalc")), code); };
}

// CorvaneRecalc's address made that of the library's name, which lies
// inside the export directory: a forwarder to a DLL the host does not load.
void forward_recalc(DamagedDll &d)
{
    namespace field = host::pe::export_directory;
    // File offset of the export directory.
    const uint32_t directory = d.at_rva(d.directory_rva(host::pe::data_directory::export_table));
    const uint32_t ordinal_base = d.get32(directory + field::ordinal_base);
    const uint32_t functions = d.get32(directory + field::address_of_functions);
    // The ordinal comes from the undamaged parse, and its slot in the function table is ordinal -
    // ordinal_base.
    const uint32_t ordinal = d.original.exports().by_name("CorvaneRecalc")->ordinal;
    // The slot gets the RVA of the directory's own name string. Lying inside the export directory,
    // that RVA makes the export a forwarder whose text names the target.
    d.put32(d.at_rva(functions + 4 * (ordinal - ordinal_base)), d.get32(directory + field::name));
}

class CallFails : public testing::TestWithParam<CallFailure>
{
};

TEST_P(CallFails, WithOneLineNamingTheExport)
{
    DamagedDll dll;
    GetParam().damage(dll);
    host::Machine machine;
    // The damage touches only CorvaneRecalc, so the load must succeed and only the call may throw.
    host::Module module = machine.load(host::PeImage::parse(dll.bytes, "damaged.dll"));
    try {
        // Only a CallError passes. A return fails the test, and any other exception ends it as an
        // error.
        machine.call(module, "CorvaneRecalc", Convention::Stdcall, sample_count, Returns::Int);
        FAIL() << "returned";
    } catch (const host::CallError &e) {
        // The prefix names the file and the export, and the row's message follows.
        expect_one_line(e.what(), "damaged.dll!CorvaneRecalc: ", GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Code, CallFails,
    testing::Values(CallFailure{"hlt", recalc_runs(halt), "privileged instruction or protection fault at 0x"},
                    CallFailure{"int3", recalc_runs({0xCC}), "interrupt 3"},
                    CallFailure{"ret 0xFFFF", recalc_runs({0xC2, 0xFF, 0xFF}), "outside the caller's frame"},
                    CallFailure{"jump into the stack", recalc_runs({0x89, 0xE0, 0xFF, 0xE0}),
                                "jump to non-executable memory"},
                    CallFailure{"rewrite itself",
                                [](DamagedDll &d) {
                                    // The store targets the first byte of CorvaneRecalc's own
                                    // code, which is read-only.
                                    const uint32_t recalc = d.export_rva("CorvaneRecalc");
                                    d.put(d.at_rva(recalc), rewrite_itself(d.va(recalc)));
                                },
                                "write to read-only memory"},
                    CallFailure{"forwarded", forward_recalc, "forwarded to tarnex.dll, which this host does not load"}),
    row_name);

// ---------------------------------------------------------------------------

// Only regular files no larger than the host takes are read: a device
// never ends, a pipe without a writer blocks and a directory fails
// half-way.
TEST(HostileFile, OnlyRegularFilesOfBoundedSizeAreRead)
{
    const TemporaryDirectory folder;
    const std::string fifo = folder / "pipe.dll";
    // The directory's name holds a newline and an escape, which the message must show escaped.
    const std::string odd_name = folder / ("odd\n\x1b"
                                           "name.dll");
    const std::string big = folder / "big.dll";
    // The pipe has no writer, so opening it to read would block. The host must refuse it by its
    // file type before reading.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(odd_name.c_str(), 0700), 0);
    // fopen with "w" creates an empty file. truncate then extends it, without writing data, to one
    // byte over the limit: 16777217 bytes.
    if (FILE *out = std::fopen(big.c_str(), "w"))
        std::fclose(out);
    ASSERT_EQ(truncate(big.c_str(), off_t(host::max_file_size) + 1), 0);

    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/zero", "/dev/zero: reading: not a regular file"},
        {fifo, fifo + ": reading: not a regular file"},
        {odd_name, folder.path() + "/odd\\x0a\\x1bname.dll: reading: it is a directory"},
        {big, big + ": reading: larger than 16777216 bytes (16777217)"},
        {folder / "missing.dll", folder / "missing.dll: reading: cannot open the file (No such file or directory)"},
    };
    // Each case gets a fresh Machine, so one failure can't affect the next.
    for (const auto &c : cases) {
        host::Machine machine;
        try {
            machine.load(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const host::LoadError &e) {
            // The whole message is compared exactly: the path as given, the step and the reason.
            // The missing file's reason carries the system's error text.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

} // namespace
