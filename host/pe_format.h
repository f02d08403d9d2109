// Where the fields of a PE32 file lie: byte offsets from the start of each
// structure, its size, and the values the host looks for. All fields are
// little-endian.
#pragma once

#include <cstdint>

namespace host::pe
{

// The MS-DOS header at the start of the file.
namespace dos_header
{
constexpr uint32_t magic = 0x00;    // "MZ"
constexpr uint32_t e_lfanew = 0x3C; // file offset of the PE signature
constexpr uint32_t size = 64;
} // namespace dos_header

constexpr uint32_t signature = 0x00004550; // "PE\0\0"
constexpr uint32_t signature_size = 4;     // the file header follows it

namespace file_header
{
constexpr uint32_t machine = 0;
constexpr uint32_t number_of_sections = 2;
constexpr uint32_t time_date_stamp = 4;
constexpr uint32_t pointer_to_symbol_table = 8;
constexpr uint32_t number_of_symbols = 12;
constexpr uint32_t size_of_optional_header = 16;
constexpr uint32_t characteristics = 18;
constexpr uint32_t size = 20; // the optional header follows it
} // namespace file_header

constexpr uint16_t machine_i386 = 0x14C;
constexpr uint16_t file_dll = 0x2000; // in the file header's characteristics

// The PE32 optional header; PE32+ lays it out differently.
namespace optional_header
{
constexpr uint32_t magic = 0;
constexpr uint32_t size_of_code = 4; // the first of nine 4-byte fields up to FileAlignment
constexpr uint32_t address_of_entry_point = 16;
constexpr uint32_t image_base = 28;
constexpr uint32_t section_alignment = 32;
constexpr uint32_t file_alignment = 36;
constexpr uint32_t size_of_image = 56;
constexpr uint32_t size_of_headers = 60;
constexpr uint32_t dll_characteristics = 70;
constexpr uint32_t size_of_stack_reserve = 72;
constexpr uint32_t size_of_heap_reserve = 80;
constexpr uint32_t number_of_rva_and_sizes = 92;
constexpr uint32_t data_directories = 96;
constexpr uint32_t size_without_directories = 96;
constexpr uint32_t standard_directory_count = 16;
} // namespace optional_header

constexpr uint16_t optional_magic_pe32 = 0x10B;

namespace data_directory
{
constexpr uint32_t virtual_address = 0;
constexpr uint32_t size_field = 4;
constexpr uint32_t size = 8;

// Which directory an entry of the optional header's list is.
constexpr uint32_t export_table = 0;
constexpr uint32_t import_table = 1;
constexpr uint32_t resource_table = 2;
constexpr uint32_t exception_table = 3;
constexpr uint32_t certificate_table = 4;
constexpr uint32_t base_relocation_table = 5;
constexpr uint32_t debug = 6;
constexpr uint32_t tls_table = 9;
constexpr uint32_t load_config_table = 10;
constexpr uint32_t bound_import = 11;
constexpr uint32_t import_address_table = 12;
constexpr uint32_t delay_import_descriptor = 13;
} // namespace data_directory

// One entry of the section table, which follows the optional header.
namespace section_header
{
constexpr uint32_t name = 0; // 8 bytes, zero-padded, not always ended
constexpr uint32_t name_size = 8;
constexpr uint32_t virtual_size = 8;
constexpr uint32_t virtual_address = 12;
constexpr uint32_t size_of_raw_data = 16;
constexpr uint32_t pointer_to_raw_data = 20;
constexpr uint32_t characteristics = 36;
constexpr uint32_t size = 40;
} // namespace section_header

// Flags of a section header's characteristics.
constexpr uint32_t section_code = 0x00000020;
constexpr uint32_t section_initialized_data = 0x00000040;
constexpr uint32_t section_uninitialized_data = 0x00000080;
constexpr uint32_t section_execute = 0x20000000;
constexpr uint32_t section_read = 0x40000000;
constexpr uint32_t section_write = 0x80000000;

namespace export_directory
{
constexpr uint32_t name = 12;
constexpr uint32_t ordinal_base = 16;
constexpr uint32_t number_of_functions = 20;
constexpr uint32_t number_of_names = 24;
constexpr uint32_t address_of_functions = 28;
constexpr uint32_t address_of_names = 32;
constexpr uint32_t address_of_name_ordinals = 36;
constexpr uint32_t size = 40;
} // namespace export_directory

// One of the list of import descriptors, which ends with one whose fields
// are all zero.
namespace import_descriptor
{
constexpr uint32_t original_first_thunk = 0; // the lookup table
constexpr uint32_t time_date_stamp = 4;
constexpr uint32_t forwarder_chain = 8;
constexpr uint32_t name = 12;
constexpr uint32_t first_thunk = 16; // the import address table
constexpr uint32_t size = 20;
} // namespace import_descriptor

// A lookup table entry with this bit set imports by ordinal (its low 16
// bits); without it, it is the RVA of a 2-byte hint followed by the name.
constexpr uint32_t import_by_ordinal = 0x80000000;
constexpr uint32_t hint_size = 2;

// The PE32 TLS directory; its addresses are virtual addresses at the
// preferred base, not RVAs.
namespace tls_directory
{
constexpr uint32_t start_address_of_raw_data = 0;
constexpr uint32_t end_address_of_raw_data = 4;
constexpr uint32_t address_of_index = 8;
constexpr uint32_t address_of_callbacks = 12;
constexpr uint32_t size_of_zero_fill = 16;
constexpr uint32_t characteristics = 20;
constexpr uint32_t size = 24;
} // namespace tls_directory

// A block of base relocations: a header, then 2-byte entries whose top 4
// bits are the type and low 12 bits the offset from the block's page RVA.
namespace base_relocation_block
{
constexpr uint32_t page_rva = 0;
constexpr uint32_t size_of_block = 4;
constexpr uint32_t header_size = 8;
constexpr uint32_t entry_size = 2;
constexpr uint32_t type_shift = 12;
constexpr uint32_t offset_mask = 0xFFF;
} // namespace base_relocation_block

// The i386 base relocation types.
enum RelocationType : uint8_t {
    relocation_absolute = 0, // padding: nothing to change
    relocation_high = 1,     // the high 16 bits of the distance, added to a 16-bit word
    relocation_low = 2,      // the low 16 bits of the distance, added to a 16-bit word
    relocation_highlow = 3,  // the distance added to a 32-bit word
    relocation_highadj = 4,  // a high 16-bit word, whose low half is the entry after it
};

} // namespace host::pe
