#include "pe_layout.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace mutation
{

namespace
{

// Where the walker finds each field: file offsets, and offsets within the
// headers, directories and table entries of the PE32 format.
namespace pe
{
constexpr uint32_t e_lfanew = 0x3C;
// From the "PE\0\0" signature.
constexpr uint32_t machine = 4;
constexpr uint32_t number_of_sections = 6;
constexpr uint32_t size_of_optional_header = 20;
constexpr uint32_t characteristics = 22;
constexpr uint32_t optional_header = 24;
} // namespace pe

namespace optional_header
{
constexpr uint32_t magic = 0;
// Nine 4-byte fields in a row from SizeOfCode to FileAlignment.
constexpr uint32_t first_size = 4;
constexpr uint32_t address_of_entry_point = 16;
constexpr uint32_t image_base = 28;
constexpr uint32_t size_of_image = 56;
constexpr uint32_t size_of_headers = 60;
constexpr uint32_t dll_characteristics = 70;
constexpr uint32_t size_of_stack_reserve = 72;
constexpr uint32_t size_of_heap_reserve = 80;
constexpr uint32_t number_of_rva_and_sizes = 92;
constexpr uint32_t data_directories = 96;
constexpr uint32_t data_directory_size = 8; // address, then size
constexpr uint32_t data_directory_count = 16;
} // namespace optional_header

namespace directory
{
constexpr uint32_t exports = 0;
constexpr uint32_t imports = 1;
constexpr uint32_t relocations = 5;
constexpr uint32_t tls = 9;
} // namespace directory

namespace section_header
{
constexpr uint32_t size = 40;
constexpr uint32_t name = 0;
constexpr uint32_t virtual_size = 8;
constexpr uint32_t virtual_address = 12;
constexpr uint32_t size_of_raw_data = 16;
constexpr uint32_t pointer_to_raw_data = 20;
constexpr uint32_t characteristics = 36;
} // namespace section_header

namespace export_directory
{
constexpr uint32_t name = 12; // then six more 4-byte fields
constexpr uint32_t number_of_functions = 20;
constexpr uint32_t number_of_names = 24;
constexpr uint32_t address_of_functions = 28;
constexpr uint32_t address_of_names = 32;
constexpr uint32_t address_of_name_ordinals = 36;
} // namespace export_directory

namespace import_descriptor
{
constexpr uint32_t size = 20;
constexpr uint32_t original_first_thunk = 0;
constexpr uint32_t name = 12;
constexpr uint32_t first_thunk = 16;
} // namespace import_descriptor

namespace relocation_block
{
constexpr uint32_t virtual_address = 0;
constexpr uint32_t size_of_block = 4;
constexpr uint32_t first_entry = 8; // also the size of the block's header
} // namespace relocation_block

namespace tls_directory
{
constexpr uint32_t first_field = 0; // five 4-byte fields in a row
constexpr uint32_t address_of_callbacks = 12;
} // namespace tls_directory

// Only so many entries of one table, so that no long table crowds out the
// headers when a field is picked at random.
constexpr uint32_t entries_per_table = 12;

class LayoutReader
{
  public:
    LayoutReader(const Bytes &file, const std::vector<std::string> &called_exports)
        : file_(file), called_exports_(called_exports)
    {
    }

    Layout read()
    {
        const uint32_t signature = u32(pe::e_lfanew);
        const uint32_t optional = signature + pe::optional_header;
        add(pe::e_lfanew, 4, "e_lfanew");
        add(signature + pe::machine, 2, "Machine");
        add(signature + pe::number_of_sections, 2, "NumberOfSections");
        add(signature + pe::size_of_optional_header, 2, "SizeOfOptionalHeader");
        add(signature + pe::characteristics, 2, "Characteristics");
        add(optional + optional_header::magic, 2, "Magic");
        const char *sizes_and_addresses[] = {"SizeOfCode",
                                             "SizeOfInitializedData",
                                             "SizeOfUninitializedData",
                                             "AddressOfEntryPoint",
                                             "BaseOfCode",
                                             "BaseOfData",
                                             "ImageBase",
                                             "SectionAlignment",
                                             "FileAlignment"};
        for (uint32_t i = 0; i < std::size(sizes_and_addresses); ++i)
            add(optional + optional_header::first_size + 4 * i, 4, sizes_and_addresses[i]);
        add(optional + optional_header::size_of_image, 4, "SizeOfImage");
        add(optional + optional_header::size_of_headers, 4, "SizeOfHeaders");
        add(optional + optional_header::dll_characteristics, 2, "DllCharacteristics");
        add(optional + optional_header::size_of_stack_reserve, 4, "SizeOfStackReserve");
        add(optional + optional_header::size_of_heap_reserve, 4, "SizeOfHeapReserve");
        add(optional + optional_header::number_of_rva_and_sizes, 4, "NumberOfRvaAndSizes");
        for (uint32_t d = 0; d < optional_header::data_directory_count; ++d) {
            const uint32_t at = directory_at(optional, d);
            add(at, 4, "directory " + std::to_string(d) + " address");
            add(at + 4, 4, "directory " + std::to_string(d) + " size");
        }

        image_base_ = u32(optional + optional_header::image_base);
        size_of_headers_ = u32(optional + optional_header::size_of_headers);
        const uint32_t section_table = optional + u16(signature + pe::size_of_optional_header);
        for (uint32_t s = 0; s < u16(signature + pe::number_of_sections); ++s) {
            const uint32_t header = section_table + section_header::size * s;
            const std::string name = "section " + std::to_string(s) + " ";
            add(header + section_header::name, 4, name + "Name");
            add(header + section_header::virtual_size, 4, name + "VirtualSize");
            add(header + section_header::virtual_address, 4, name + "VirtualAddress");
            add(header + section_header::size_of_raw_data, 4, name + "SizeOfRawData");
            add(header + section_header::pointer_to_raw_data, 4, name + "PointerToRawData");
            add(header + section_header::characteristics, 4, name + "Characteristics");
            const uint32_t raw_size = u32(header + section_header::size_of_raw_data);
            sections_.push_back({u32(header + section_header::virtual_address),
                                 std::max(u32(header + section_header::virtual_size), raw_size),
                                 u32(header + section_header::pointer_to_raw_data), raw_size});
        }

        code(u32(optional + optional_header::address_of_entry_point), "the DLL entry");
        read_exports(u32(directory_at(optional, directory::exports)));
        read_imports(u32(directory_at(optional, directory::imports)));
        read_relocations(u32(directory_at(optional, directory::relocations)),
                         u32(directory_at(optional, directory::relocations) + 4));
        read_tls(u32(directory_at(optional, directory::tls)));
        return std::move(layout_);
    }

  private:
    struct SectionSpan {
        uint32_t rva, size, raw_offset, raw_size;
    };

    static uint32_t directory_at(uint32_t optional, uint32_t d)
    {
        return optional + optional_header::data_directories + optional_header::data_directory_size * d;
    }

    uint32_t u16(uint32_t at) const { return at + 2 <= file_.size() ? file_[at] | file_[at + 1] << 8 : 0; }
    uint32_t u32(uint32_t at) const { return at + 4 <= file_.size() ? u16(at) | u16(at + 2) << 16 : 0; }

    std::optional<uint32_t> offset_of(uint32_t rva) const
    {
        if (rva < size_of_headers_)
            return rva;
        for (const SectionSpan &s : sections_)
            if (rva >= s.rva && rva - s.rva < s.size && rva - s.rva < s.raw_size)
                return s.raw_offset + (rva - s.rva);
        return std::nullopt;
    }

    void add(uint32_t offset, uint32_t size, std::string what)
    {
        if (offset + size <= file_.size())
            layout_.fields.push_back({offset, size, std::move(what)});
    }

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

    std::string string_at(uint32_t rva) const
    {
        std::string text;
        for (auto offset = offset_of(rva); offset && *offset < file_.size() && file_[*offset]; ++*offset)
            text += char(file_[*offset]);
        return text;
    }

    bool called(const std::string &name) const
    {
        return std::find(called_exports_.begin(), called_exports_.end(), name) != called_exports_.end();
    }

    void read_exports(uint32_t rva)
    {
        const char *fields[] = {"Name",
                                "Base",
                                "NumberOfFunctions",
                                "NumberOfNames",
                                "AddressOfFunctions",
                                "AddressOfNames",
                                "AddressOfNameOrdinals"};
        for (uint32_t i = 0; i < std::size(fields); ++i)
            add_at(rva + export_directory::name + 4 * i, 4, std::string("export directory ") + fields[i]);
        const auto offset = offset_of(rva);
        if (!offset)
            return;
        const uint32_t functions = u32(*offset + export_directory::address_of_functions);
        const uint32_t names = u32(*offset + export_directory::address_of_names);
        const uint32_t ordinals = u32(*offset + export_directory::address_of_name_ordinals);
        for (uint32_t i = 0; i < std::min(u32(*offset + export_directory::number_of_functions), entries_per_table); ++i)
            add_at(functions + 4 * i, 4, "export address " + std::to_string(i));
        for (uint32_t i = 0; i < u32(*offset + export_directory::number_of_names); ++i) {
            if (i < entries_per_table) {
                add_at(names + 4 * i, 4, "export name pointer " + std::to_string(i));
                add_at(ordinals + 2 * i, 2, "export name ordinal " + std::to_string(i));
            }
            const auto ordinal = offset_of(ordinals + 2 * i);
            const auto name_pointer = offset_of(names + 4 * i);
            if (!ordinal || !name_pointer)
                continue;
            const std::string name = string_at(u32(*name_pointer));
            const auto function = offset_of(functions + 4 * u16(*ordinal));
            if (function && called(name))
                code(u32(*function), "the code of " + name);
        }
    }

    void read_imports(uint32_t rva)
    {
        for (uint32_t d = 0;; ++d) {
            const auto descriptor = offset_of(rva + import_descriptor::size * d);
            if (!descriptor || u32(*descriptor + import_descriptor::name) == 0)
                return;
            const std::string name = "import " + std::to_string(d) + " ";
            add(*descriptor + import_descriptor::original_first_thunk, 4, name + "OriginalFirstThunk");
            add(*descriptor + import_descriptor::name, 4, name + "Name");
            add(*descriptor + import_descriptor::first_thunk, 4, name + "FirstThunk");
            const uint32_t thunks = u32(*descriptor + import_descriptor::original_first_thunk);
            for (uint32_t t = 0; t < entries_per_table; ++t)
                add_at(thunks + 4 * t, 4, name + "thunk " + std::to_string(t));
        }
    }

    void read_relocations(uint32_t rva, uint32_t size)
    {
        for (uint32_t at = 0, block = 0; at + relocation_block::first_entry <= size; ++block) {
            const auto offset = offset_of(rva + at);
            const uint32_t block_size = offset ? u32(*offset + relocation_block::size_of_block) : 0;
            if (block_size < relocation_block::first_entry)
                return;
            const std::string name = "relocation block " + std::to_string(block) + " ";
            add(*offset + relocation_block::virtual_address, 4, name + "VirtualAddress");
            add(*offset + relocation_block::size_of_block, 4, name + "SizeOfBlock");
            add(*offset + relocation_block::first_entry, 2, name + "first entry");
            at += block_size;
        }
    }

    void read_tls(uint32_t rva)
    {
        const char *fields[] = {"StartAddressOfRawData", "EndAddressOfRawData", "AddressOfIndex", "AddressOfCallBacks",
                                "SizeOfZeroFill"};
        for (uint32_t i = 0; i < std::size(fields); ++i)
            add_at(rva + tls_directory::first_field + 4 * i, 4, std::string("TLS ") + fields[i]);
        const auto offset = offset_of(rva);
        if (!rva || !offset)
            return;
        const uint32_t callbacks = u32(*offset + tls_directory::address_of_callbacks) - image_base_;
        for (uint32_t i = 0; i < entries_per_table; ++i) {
            const auto callback = offset_of(callbacks + 4 * i);
            if (!callback || u32(*callback) == 0)
                return;
            add(*callback, 4, "TLS callback " + std::to_string(i));
            code(u32(*callback) - image_base_, "TLS callback " + std::to_string(i));
        }
    }

    const Bytes &file_;
    const std::vector<std::string> &called_exports_;
    uint32_t image_base_ = 0;
    uint32_t size_of_headers_ = 0;
    std::vector<SectionSpan> sections_;
    Layout layout_;
};

} // namespace

Layout read_layout(const Bytes &file, const std::vector<std::string> &called_exports)
{
    return LayoutReader(file, called_exports).read();
}

} // namespace mutation
