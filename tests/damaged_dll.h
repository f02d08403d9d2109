// The shipped serrick.dll with changes made to its bytes, for tests of what
// the host does with files that are damaged or hostile.
#pragma once

#include "library.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnex_test
{

class DamagedDll
{
  public:
    DamagedDll()
        : bytes(host::PeImage::read_file(dll_path(serrick.file)).file()),
          original(host::PeImage::parse(bytes, "original"))
    {
    }

    uint32_t get32(uint32_t at) const
    {
        return bytes.at(at) | (bytes.at(at + 1) << 8) | (bytes.at(at + 2) << 16) | (uint32_t(bytes.at(at + 3)) << 24);
    }
    uint16_t get16(uint32_t at) const { return uint16_t(bytes.at(at) | (bytes.at(at + 1) << 8)); }
    void put16(uint32_t at, uint16_t value)
    {
        bytes.at(at) = uint8_t(value);
        bytes.at(at + 1) = uint8_t(value >> 8);
    }
    void put32(uint32_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.at(at + i) = uint8_t(value >> (8 * i));
    }
    void put(uint32_t at, const std::vector<uint8_t> &data)
    {
        for (size_t i = 0; i < data.size(); ++i)
            bytes.at(at + i) = data[i];
    }

    // Header fields, as file offsets.
    uint32_t pe() const { return get32(host::pe::dos_header::e_lfanew); }
    uint32_t file_header() const { return pe() + host::pe::signature_size; }
    uint32_t optional() const { return file_header() + host::pe::file_header::size; }
    uint32_t entry_field() const { return optional() + host::pe::optional_header::address_of_entry_point; }
    uint32_t image_base_field() const { return optional() + host::pe::optional_header::image_base; }
    uint32_t size_of_image_field() const { return optional() + host::pe::optional_header::size_of_image; }
    uint32_t size_of_headers_field() const { return optional() + host::pe::optional_header::size_of_headers; }
    // The entry of data directory `index`: its RVA, then its size.
    uint32_t directory_field(uint32_t index) const
    {
        return optional() + host::pe::optional_header::data_directories + host::pe::data_directory::size * index;
    }
    uint32_t section_header(uint32_t index) const
    {
        const uint32_t optional_size = get16(file_header() + host::pe::file_header::size_of_optional_header);
        return optional() + optional_size + host::pe::section_header::size * index;
    }
    // The header of the section that the undamaged file names `name`.
    uint32_t section_header(const std::string &name) const
    {
        const auto &sections = original.sections();
        const auto found =
            std::find_if(sections.begin(), sections.end(), [&](const auto &s) { return s.name == name; });
        if (found == sections.end())
            throw std::runtime_error("no section " + name);
        return section_header(uint32_t(found - sections.begin()));
    }

    // Where the byte at `rva` lies in the file, by the section table as it
    // is now.
    uint32_t at_rva(uint32_t rva) const
    {
        for (uint32_t i = 0; i < original.sections().size(); ++i) {
            const uint32_t header = section_header(i);
            const uint32_t start = get32(header + host::pe::section_header::virtual_address);
            if (rva >= start && rva - start < get32(header + host::pe::section_header::size_of_raw_data))
                return get32(header + host::pe::section_header::pointer_to_raw_data) + (rva - start);
        }
        throw std::runtime_error("no file data at " + host::hex(rva));
    }
    const host::Section &section(const std::string &name) const
    {
        for (const host::Section &s : original.sections())
            if (s.name == name)
                return s;
        throw std::runtime_error("no section " + name);
    }
    uint32_t va(uint32_t rva) const { return original.image_base() + rva; }
    uint32_t export_rva(const char *name) const { return original.exports().by_name(name)->rva; }

    // Where fixture code can go: CorvaneDirection, which loading never runs.
    uint32_t spare_code() const { return export_rva("CorvaneDirection"); }

    // Code made the DLL entry.
    void set_entry(const std::vector<uint8_t> &code)
    {
        put(at_rva(spare_code()), code);
        put32(entry_field(), spare_code());
    }

    // `count` TLS callbacks, all running `code`, in place of the run-time's.
    void set_tls_callbacks(uint32_t count, const std::vector<uint8_t> &code)
    {
        put(at_rva(spare_code()), code);
        const uint32_t list = append(4 * count + 4);
        for (uint32_t i = 0; i < count; ++i)
            put32(at_rva(list + 4 * i), va(spare_code()));
        put32(at_rva(directory_rva(host::pe::data_directory::tls_table)) +
                  host::pe::tls_directory::address_of_callbacks,
              va(list));
    }

    uint32_t directory_rva(uint32_t index) const { return get32(directory_field(index)); }

    // The name of an imported function changed in place (`to` no longer
    // than `from`).
    void rename_import(const std::string &from, const std::string &to)
    {
        const std::string needle = from + '\0';
        const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
        if (at == bytes.end())
            throw std::runtime_error("no import named " + from);
        std::copy(to.begin(), to.end(), at);
    }

    // `size` zeroed bytes added to the last section, in the file and in the
    // image; returns their RVA.
    uint32_t append(uint32_t size)
    {
        namespace field = host::pe::section_header;
        const uint32_t last = section_header(original.sections().size() - 1);
        const uint32_t rva = get32(last + field::virtual_address) + get32(last + field::size_of_raw_data);
        const uint32_t grown = get32(last + field::size_of_raw_data) + ((size + 0xFFF) & ~0xFFFu);
        bytes.resize(get32(last + field::pointer_to_raw_data) + grown);
        put32(last + field::virtual_size, grown);
        put32(last + field::size_of_raw_data, grown);
        put32(size_of_image_field(), (get32(last + field::virtual_address) + grown + 0xFFF) & ~0xFFFu);
        return rva;
    }

    // A block of base relocation `entries` (each the type in its top 4 bits
    // and the offset from `page` in its low 12) after the file's own, in
    // added space that the directory moves to.
    void add_relocation_block(uint32_t page, const std::vector<uint16_t> &entries)
    {
        namespace block = host::pe::base_relocation_block;
        const uint32_t field = directory_field(host::pe::data_directory::base_relocation_table);
        const uint32_t size = get32(field + host::pe::data_directory::size_field);
        const uint32_t at = at_rva(get32(field + host::pe::data_directory::virtual_address));
        const std::vector<uint8_t> blocks(bytes.begin() + at, bytes.begin() + at + size);
        const uint32_t block_size = block::header_size + block::entry_size * uint32_t(entries.size());
        const uint32_t rva = append(size + block_size);
        put(at_rva(rva), blocks);
        put32(at_rva(rva + size + block::page_rva), page);
        put32(at_rva(rva + size + block::size_of_block), block_size);
        for (size_t i = 0; i < entries.size(); ++i)
            put16(at_rva(rva + size + block::header_size + block::entry_size * uint32_t(i)), entries[i]);
        put32(field + host::pe::data_directory::virtual_address, rva);
        put32(field + host::pe::data_directory::size_field, size + block_size);
    }

    // Links the file for another base, as a linker would have, without
    // relocations when `keep_relocations` is false.
    void rebase(uint32_t base, bool keep_relocations)
    {
        const uint32_t delta = base - original.image_base();
        for (const host::Relocation &r : original.relocations()) {
            const uint32_t at = at_rva(r.rva);
            const uint16_t half = get16(at);
            switch (r.type) {
            case host::pe::relocation_highlow:
                put32(at, get32(at) + delta);
                break;
            case host::pe::relocation_high:
                put16(at, uint16_t(half + (delta >> 16)));
                break;
            case host::pe::relocation_low:
                put16(at, uint16_t(half + delta));
                break;
            case host::pe::relocation_highadj:
                put16(at, uint16_t(((uint32_t(half) << 16) + int16_t(r.low_half) + delta + 0x8000) >> 16));
                break;
            default:
                throw std::runtime_error("relocation type " + std::to_string(r.type));
            }
        }
        put32(image_base_field(), base);
        if (!keep_relocations) {
            const uint32_t directory = directory_field(host::pe::data_directory::base_relocation_table);
            put32(directory + host::pe::data_directory::virtual_address, 0);
            put32(directory + host::pe::data_directory::size_field, 0);
        }
    }

    std::vector<uint8_t> bytes;
    const host::PeImage original;
};

// Where the loader writes the address of the import `function`.
inline uint32_t import_slot(const DamagedDll &dll, const char *function)
{
    const auto &imports = dll.original.imports();
    const auto found =
        std::find_if(imports.begin(), imports.end(), [&](const auto &i) { return i.function == function; });
    return dll.va(found->iat_rva);
}

// Appends the four bytes of `value`, lowest first.
inline void add32(std::vector<uint8_t> &code, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        code.push_back(uint8_t(value >> (8 * i)));
}

} // namespace tarnex_test
