// A PE32 DLL read from its file: headers, sections, exports, imports and base
// relocations, every offset checked against the file before it is used.
#pragma once

#include "pe_format.h"
#include "text.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

// The largest file and image the host takes: far beyond any DLL of its own,
// and small enough that a hostile one costs little time and memory.
constexpr uint32_t max_file_size = 16 << 20;
constexpr uint32_t max_image_size = 64 << 20;

// Anything that stops a file from loading: the message names the file, the
// step (reading, parsing, mapping, ...) and what went wrong.
class LoadError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

struct Section {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;
    uint32_t characteristics = 0;

    bool executable() const { return characteristics & pe::section_execute; }
    bool writable() const { return characteristics & pe::section_write; }
    uint32_t mapped_size() const { return virtual_size ? virtual_size : raw_size; }
};

// Names are views into the file's bytes, which every copy of the image
// shares, so a name that many entries point at is held once.
struct ExportEntry {
    uint32_t ordinal = 0;
    uint32_t rva = 0;
    std::vector<std::string_view> names;
    std::optional<std::string_view> forwarder; // "DLL.function" when forwarded
};

struct ExportTable {
    std::string dll_name;
    uint32_t ordinal_base = 0;
    std::vector<ExportEntry> entries; // only ordinals whose address is not 0

    const ExportEntry *by_name(std::string_view name) const;
    const ExportEntry *by_ordinal(uint32_t ordinal) const;
};

struct ImportEntry {
    std::string_view dll;
    std::string_view function; // empty when imported by ordinal
    uint32_t ordinal = 0;
    uint32_t iat_rva = 0; // where the loader writes the bound address
};

// A word the loader changes when the image does not lie at its preferred
// base.
struct Relocation {
    uint32_t rva = 0;
    pe::RelocationType type = pe::relocation_highlow; // high, low, highlow or highadj
    uint16_t low_half = 0;                            // highadj: the low half of the address, from the entry after it
};

struct TlsDirectory {
    uint32_t raw_data_start = 0; // virtual addresses at the preferred base
    uint32_t raw_data_end = 0;
    uint32_t index_address = 0;
    uint32_t callbacks_address = 0;
    uint32_t zero_fill = 0;
};

class PeImage
{
  public:
    // Throws LoadError for anything that is not a well-formed i386 PE32 DLL.
    static PeImage parse(std::vector<uint8_t> file, const std::string &label);
    // Reads a regular file of at most max_file_size bytes, then parses it.
    static PeImage read_file(const std::string &path);

    const std::string &label() const { return label_; }
    const std::vector<uint8_t> &file() const { return *file_; }
    uint16_t machine() const { return machine_; }
    uint32_t image_base() const { return image_base_; }
    uint32_t size_of_image() const { return size_of_image_; }
    uint32_t size_of_headers() const { return size_of_headers_; }
    uint32_t entry_rva() const { return entry_rva_; }
    uint32_t image_base_field_offset() const { return image_base_field_offset_; }
    const std::vector<Section> &sections() const { return sections_; }
    const ExportTable &exports() const { return exports_; }
    const std::vector<ImportEntry> &imports() const { return imports_; }
    // Where absolute addresses are, page by page in address order and in
    // file order within a page.
    const std::vector<Relocation> &relocations() const { return relocations_; }
    const std::optional<TlsDirectory> &tls() const { return tls_; }

    const Section *section_at(uint32_t rva) const;

  private:
    uint32_t file_offset(uint32_t rva, uint32_t size) const;
    uint32_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    uint32_t rva32(uint32_t rva) const { return read32(file_offset(rva, 4)); }
    std::string_view string_at(uint32_t rva) const;
    [[noreturn]] void fail(const std::string &what) const;
    void require_in_image(uint32_t rva, uint32_t size, const char *what) const;

    void read_exports(uint32_t rva, uint32_t size);
    void read_imports(uint32_t rva);
    void read_relocations(uint32_t rva, uint32_t size);
    void read_tls(uint32_t rva);

    std::string label_;
    std::shared_ptr<const std::vector<uint8_t>> file_;
    uint16_t machine_ = 0;
    uint32_t image_base_ = 0;
    uint32_t size_of_image_ = 0;
    uint32_t size_of_headers_ = 0;
    uint32_t entry_rva_ = 0;
    uint32_t image_base_field_offset_ = 0;
    std::vector<Section> sections_;
    ExportTable exports_;
    std::vector<ImportEntry> imports_;
    std::vector<Relocation> relocations_;
    std::optional<TlsDirectory> tls_;
};

} // namespace host
