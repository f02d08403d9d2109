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
    uint32_t pe() const { return get32(0x3C); }
    uint32_t optional() const { return pe() + 24; }
    uint32_t entry_field() const { return optional() + 16; }
    uint32_t image_base_field() const { return optional() + 28; }
    uint32_t size_of_image_field() const { return optional() + 56; }
    uint32_t size_of_headers_field() const { return optional() + 60; }
    uint32_t directory_field(uint32_t index) const { return optional() + 96 + 8 * index; }
    uint32_t section_header(uint32_t index) const { return optional() + (get32(pe() + 20) & 0xFFFF) + 40 * index; }

    // Where the byte at `rva` lies in the file, by the section table as it
    // is now.
    uint32_t at_rva(uint32_t rva) const
    {
        for (uint32_t i = 0; i < original.sections().size(); ++i) {
            const uint32_t header = section_header(i);
            const uint32_t start = get32(header + 12);
            if (rva >= start && rva - start < get32(header + 16))
                return get32(header + 20) + (rva - start);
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
        put32(at_rva(directory_rva(9)) + 12, va(list));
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
        const uint32_t last = section_header(original.sections().size() - 1);
        const uint32_t rva = get32(last + 12) + get32(last + 16);
        const uint32_t grown = get32(last + 16) + ((size + 0xFFF) & ~0xFFFu);
        bytes.resize(get32(last + 20) + grown);
        put32(last + 8, grown);
        put32(last + 16, grown);
        put32(size_of_image_field(), (get32(last + 12) + grown + 0xFFF) & ~0xFFFu);
        return rva;
    }

    // Links the file for another base, as a linker would have, without
    // relocations when `keep_relocations` is false.
    void rebase(uint32_t base, bool keep_relocations)
    {
        const uint32_t delta = base - original.image_base();
        for (uint32_t rva : original.relocations())
            put32(at_rva(rva), get32(at_rva(rva)) + delta);
        put32(image_base_field(), base);
        if (!keep_relocations) {
            put32(directory_field(5), 0);
            put32(directory_field(5) + 4, 0);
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
