/*
 * Walks an undamaged PE32 image once and records, as a Layout, the file offsets worth damaging.
 * These are header fields, data directories, section headers, a bounded number of export, import,
 * relocation and TLS entries, and the offsets where the DLL entry, TLS callbacks and named exports
 * begin. LayoutReader::read parses the headers first and fills sections_ from the section table.
 * Only after that does it resolve RVAs through offset_of, and the table walks depend on that
 * order. Every read goes through u16 and u32, which return 0 past the end, and add drops any field
 * that would not fit inside the file, so a short or odd file simply gives a smaller layout.
 */
#include "pe_layout.h"

#include "pe_format.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace mutation
{

namespace
{

namespace pe = host::pe;

// Only so many export, import thunk and TLS callback entries, so that no
// long table crowds out the headers when a field is picked at random.
constexpr uint32_t entries_per_table = 12;

// Holds the file, the export names whose code counts as a code start, and the layout being built.
// It is meant for a single read() call, which moves the layout out.
class LayoutReader
{
  public:
    LayoutReader(const Bytes &file, const std::vector<std::string> &called_exports)
        : file_(file), called_exports_(called_exports)
    {
    }

    Layout read()
    {
        // e_lfanew locates the PE signature, and the file header follows the signature. A file too
        // short to hold e_lfanew reads it as 0.
        const uint32_t file_header = u32(pe::dos_header::e_lfanew) + pe::signature_size;
        const uint32_t optional = file_header + pe::file_header::size;
        add(pe::dos_header::e_lfanew, 4, "e_lfanew");
        add(file_header + pe::file_header::machine, 2, "Machine");
        add(file_header + pe::file_header::number_of_sections, 2, "NumberOfSections");
        add(file_header + pe::file_header::size_of_optional_header, 2, "SizeOfOptionalHeader");
        add(file_header + pe::file_header::characteristics, 2, "Characteristics");
        add(optional + pe::optional_header::magic, 2, "Magic");
        const char *sizes_and_addresses[] = {"SizeOfCode",
                                             "SizeOfInitializedData",
                                             "SizeOfUninitializedData",
                                             "AddressOfEntryPoint",
                                             "BaseOfCode",
                                             "BaseOfData",
                                             "ImageBase",
                                             "SectionAlignment",
                                             "FileAlignment"};
        // The nine names are taken as consecutive 4-byte fields starting at SizeOfCode, so their
        // order must match the PE32 optional header.
        for (uint32_t i = 0; i < std::size(sizes_and_addresses); ++i)
            add(optional + pe::optional_header::size_of_code + 4 * i, 4, sizes_and_addresses[i]);
        add(optional + pe::optional_header::size_of_image, 4, "SizeOfImage");
        add(optional + pe::optional_header::size_of_headers, 4, "SizeOfHeaders");
        add(optional + pe::optional_header::dll_characteristics, 2, "DllCharacteristics");
        add(optional + pe::optional_header::size_of_stack_reserve, 4, "SizeOfStackReserve");
        add(optional + pe::optional_header::size_of_heap_reserve, 4, "SizeOfHeapReserve");
        add(optional + pe::optional_header::number_of_rva_and_sizes, 4, "NumberOfRvaAndSizes");
        for (uint32_t d = 0; d < pe::optional_header::standard_directory_count; ++d) {
            const uint32_t at = directory_at(optional, d);
            add(at + pe::data_directory::virtual_address, 4, "directory " + std::to_string(d) + " address");
            add(at + pe::data_directory::size_field, 4, "directory " + std::to_string(d) + " size");
        }

        // image_base_ and size_of_headers_ must be set before any offset_of call: TLS addresses
        // are virtual addresses, and RVAs in the header area map one to one.
        image_base_ = u32(optional + pe::optional_header::image_base);
        size_of_headers_ = u32(optional + pe::optional_header::size_of_headers);
        // The section table starts after the optional header as sized by SizeOfOptionalHeader
        // rather than a fixed size, so it follows whatever the file declares.
        const uint32_t section_table = optional + u16(file_header + pe::file_header::size_of_optional_header);
        for (uint32_t s = 0; s < u16(file_header + pe::file_header::number_of_sections); ++s) {
            namespace section_header = pe::section_header;
            const uint32_t header = section_table + section_header::size * s;
            const std::string name = "section " + std::to_string(s) + " ";
            add(header + section_header::name, 4, name + "Name");
            add(header + section_header::virtual_size, 4, name + "VirtualSize");
            add(header + section_header::virtual_address, 4, name + "VirtualAddress");
            add(header + section_header::size_of_raw_data, 4, name + "SizeOfRawData");
            add(header + section_header::pointer_to_raw_data, 4, name + "PointerToRawData");
            add(header + section_header::characteristics, 4, name + "Characteristics");
            const uint32_t raw_size = u32(header + section_header::size_of_raw_data);
            // A span covers the larger of VirtualSize and SizeOfRawData, but offset_of also
            // requires the RVA to lie within the raw data, so only bytes present in the file are
            // mapped.
            sections_.push_back({u32(header + section_header::virtual_address),
                                 std::max(u32(header + section_header::virtual_size), raw_size),
                                 u32(header + section_header::pointer_to_raw_data), raw_size});
        }

        namespace directory = pe::data_directory;
        // The entry, exports, imports, relocations and TLS are read only after sections_ is
        // filled, because each of them resolves RVAs through offset_of.
        code(u32(optional + pe::optional_header::address_of_entry_point), "the DLL entry");
        read_exports(u32(directory_at(optional, directory::export_table)));
        read_imports(u32(directory_at(optional, directory::import_table)));
        const uint32_t relocations = directory_at(optional, directory::base_relocation_table);
        read_relocations(u32(relocations + directory::virtual_address), u32(relocations + directory::size_field));
        read_tls(u32(directory_at(optional, directory::tls_table)));
        return std::move(layout_);
    }

  private:
    struct SectionSpan {
        uint32_t rva, size, raw_offset, raw_size;
    };

    static uint32_t directory_at(uint32_t optional, uint32_t d)
    {
        return optional + pe::optional_header::data_directories + pe::data_directory::size * d;
    }

    // These are little-endian reads that yield 0 when the value would run past the end of the
    // file, so a short header reads as zeros instead of failing.
    uint32_t u16(uint32_t at) const { return at + 2 <= file_.size() ? file_[at] | file_[at + 1] << 8 : 0; }
    uint32_t u32(uint32_t at) const { return at + 4 <= file_.size() ? u16(at) | u16(at + 2) << 16 : 0; }

    // RVAs below SizeOfHeaders map to the same file offset; otherwise the first section holding
    // the RVA in its raw data maps it. For example, a section at RVA 0x1000 with raw offset 0x400
    // and raw size 0x200 maps RVA 0x1010 to 0x410, while RVA 0x1300 gives nullopt.
    std::optional<uint32_t> offset_of(uint32_t rva) const
    {
        if (rva < size_of_headers_)
            return rva;
        for (const SectionSpan &s : sections_)
            if (rva >= s.rva && rva - s.rva < s.size && rva - s.rva < s.raw_size)
                return s.raw_offset + (rva - s.rva);
        return std::nullopt;
    }

    // Fields that would end past the file are dropped, so every recorded field can be read and
    // written in full.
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

    // Collects bytes up to a zero byte or the end of the file; an unmapped RVA gives an empty
    // string.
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

    // The directory fields are added before the walk, so they are kept even when the walk cannot
    // go on. Only the first 12 function and name entries become fields, but every name is checked,
    // so a called export further down still yields a code start.
    void read_exports(uint32_t rva)
    {
        namespace export_directory = pe::export_directory;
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
            // The name ordinal indexes AddressOfFunctions directly, without Base, to find the
            // export's code RVA.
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

    // Walks descriptors until one is unmapped or has a zero Name. For each one it adds up to 12
    // thunk slots from OriginalFirstThunk, and add_at skips any slot that is unmapped.
    void read_imports(uint32_t rva)
    {
        namespace import_descriptor = pe::import_descriptor;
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

    // Walks blocks by their SizeOfBlock within the directory size. A block size smaller than the
    // header, or an unmapped block that reads as 0, ends the walk, so at never stands still. For
    // example, with size 0x20 and a first SizeOfBlock of 0x10, the second block is read at rva +
    // 0x10.
    void read_relocations(uint32_t rva, uint32_t size)
    {
        namespace relocation_block = pe::base_relocation_block;
        for (uint32_t at = 0, block = 0; at + relocation_block::header_size <= size; ++block) {
            const auto offset = offset_of(rva + at);
            const uint32_t block_size = offset ? u32(*offset + relocation_block::size_of_block) : 0;
            if (block_size < relocation_block::header_size)
                return;
            const std::string name = "relocation block " + std::to_string(block) + " ";
            add(*offset + relocation_block::page_rva, 4, name + "VirtualAddress");
            add(*offset + relocation_block::size_of_block, 4, name + "SizeOfBlock");
            add(*offset + relocation_block::header_size, 2, name + "first entry");
            at += block_size;
        }
    }

    void read_tls(uint32_t rva)
    {
        const char *fields[] = {"StartAddressOfRawData", "EndAddressOfRawData", "AddressOfIndex", "AddressOfCallBacks",
                                "SizeOfZeroFill"};
        for (uint32_t i = 0; i < std::size(fields); ++i)
            add_at(rva + pe::tls_directory::start_address_of_raw_data + 4 * i, 4, std::string("TLS ") + fields[i]);
        const auto offset = offset_of(rva);
        if (!rva || !offset)
            return;
        // AddressOfCallBacks and each callback entry hold virtual addresses, so image_base_ is
        // subtracted to get RVAs. The list ends at a zero entry, an unmapped slot, or after 12
        // entries.
        const uint32_t callbacks = u32(*offset + pe::tls_directory::address_of_callbacks) - image_base_;
        for (uint32_t i = 0; i < entries_per_table; ++i) {
            const auto callback = offset_of(callbacks + 4 * i);
            if (!callback || u32(*callback) == 0)
                return;
            add(*callback, 4, "TLS callback " + std::to_string(i));
            code(u32(*callback) - image_base_, "TLS callback " + std::to_string(i));
        }
    }

    // These are references to the caller's file and names, which read_layout keeps alive for the
    // one read() call.
    const Bytes &file_;
    const std::vector<std::string> &called_exports_;
    uint32_t image_base_ = 0;
    uint32_t size_of_headers_ = 0;
    std::vector<SectionSpan> sections_;
    Layout layout_;
};

} // namespace

// Builds a fresh reader per call; called_exports decides which exports' code counts as a code
// start.
Layout read_layout(const Bytes &file, const std::vector<std::string> &called_exports)
{
    return LayoutReader(file, called_exports).read();
}

} // namespace mutation
