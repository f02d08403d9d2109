/*
 * Parses an i386 PE32 DLL held in memory into a PeImage, checking each header field, section entry
 * and directory it uses, and throwing LoadError with the label on the first inconsistency.
 * read_file loads a regular file into a byte vector and hands it to parse. parse reads the DOS,
 * COFF and optional headers, builds the section list in address order, then reads the export,
 * import, relocation and TLS directories. Those readers turn RVAs into file offsets through
 * file_offset, which searches sections_, so the sections must be complete before any directory is
 * read. Export and import names are string_views into the shared file buffer, so they live as long
 * as some copy of the image holds file_.
 */
#include "pe_image.h"

#include "pe_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{

namespace
{

// Used only to group relocations by 4 KiB page in the final sort.
constexpr uint32_t page_size = 0x1000;
constexpr uint32_t max_sections = 96;
// string_at searches at most this many bytes plus one for the terminator, so a 4096-byte name
// passes and a 4097-byte one fails.
constexpr uint32_t max_name_length = 4096;
// Bounds NumberOfFunctions, and with it the per-function vector that read_exports allocates.
constexpr uint32_t max_exports = 0x10000;
constexpr uint32_t max_imports = 0x10000; // descriptors and entries, each

} // namespace

// Linear search. An entry may carry several names; the first entry in ordinal order that lists the
// name is returned, or null when none does.
const ExportEntry *ExportTable::by_name(std::string_view name) const
{
    for (const ExportEntry &entry : entries)
        if (std::find(entry.names.begin(), entry.names.end(), name) != entry.names.end())
            return &entry;
    return nullptr;
}

// Ordinals are ordinal_base plus an index, so at most one entry matches. Ordinals whose address
// was 0 were never stored and give null.
const ExportEntry *ExportTable::by_ordinal(uint32_t ordinal) const
{
    for (const ExportEntry &entry : entries)
        if (entry.ordinal == ordinal)
            return &entry;
    return nullptr;
}

// Declared [[noreturn]]: every check in this file relies on it never returning.
void PeImage::fail(const std::string &what) const
{
    throw LoadError(printable(label_) + ": parsing: " + what);
}

// Little-endian. The bound is written as a subtraction rather than offset + 2 > size so that an
// offset near 2^32 cannot wrap. With size 100 and offset 99, 100 - 99 = 1 < 2 and it fails.
uint32_t PeImage::read16(uint32_t offset) const
{
    const std::vector<uint8_t> &f = *file_;
    if (offset > f.size() || f.size() - offset < 2)
        fail("truncated file (reading 2 bytes at offset " + hex(offset) + ")");
    return f[offset] | (f[offset + 1] << 8);
}

uint32_t PeImage::read32(uint32_t offset) const
{
    const std::vector<uint8_t> &f = *file_;
    if (offset > f.size() || f.size() - offset < 4)
        fail("truncated file (reading 4 bytes at offset " + hex(offset) + ")");
    // The top byte is widened to uint32_t before the shift by 24, so a byte of 0x80 or more is not
    // shifted into the sign bit of an int.
    return f[offset] | (f[offset + 1] << 8) | (f[offset + 2] << 16) | (uint32_t(f[offset + 3]) << 24);
}

// The sections are in address order and do not overlap, so only the last
// one that starts at or below `rva` can hold it.
const Section *PeImage::section_at(uint32_t rva) const
{
    // Finds the first section starting above rva; the one before it is the only candidate. With
    // sections at 0x1000 and 0x3000 and rva 0x2500, the candidate is the one at 0x1000, which
    // holds it only if 0x1500 < its mapped size.
    const auto after = std::upper_bound(sections_.begin(), sections_.end(), rva,
                                        [](uint32_t address, const Section &section) { return address < section.rva; });
    if (after == sections_.begin())
        return nullptr;
    const Section &section = *(after - 1);
    // section.rva <= rva here, so the subtraction cannot wrap.
    return rva - section.rva < section.mapped_size() ? &section : nullptr;
}

// The file offset of `size` bytes at `rva`, which must lie in the file.
uint32_t PeImage::file_offset(uint32_t rva, uint32_t size) const
{
    // 64 bits, so raw_offset plus the offset inside the section plus size cannot wrap.
    uint64_t offset;
    uint64_t limit;
    // Below size_of_headers an RVA and its file offset are equal.
    if (rva < size_of_headers_) {
        offset = rva;
        limit = size_of_headers_;
    } else if (const Section *section = section_at(rva)) {
        // Bytes past raw_size have no file data and fail below. With rva 0x1000, raw_offset 0x400
        // and raw_size 0x200, rva 0x1100 gives offset 0x500 within limit 0x600, while rva 0x1300
        // gives 0x700 and fails.
        offset = uint64_t(section->raw_offset) + (rva - section->rva);
        limit = uint64_t(section->raw_offset) + section->raw_size;
    } else {
        fail("address " + hex(rva) + " lies in no section");
    }
    if (offset + size > limit || offset + size > file_->size())
        fail("address " + hex(rva) + " lies beyond the data in the file");
    return uint32_t(offset);
}

// A name of at most max_name_length bytes, ended by a zero byte.
std::string_view PeImage::string_at(uint32_t rva) const
{
    // Only the first byte must lie in file data; the search for the terminator may run past the
    // section's raw data up to the end of the file.
    const uint32_t offset = file_offset(rva, 1);
    const char *text = reinterpret_cast<const char *>(file_->data()) + offset;
    const size_t room = std::min<size_t>(file_->size() - offset, max_name_length + 1);
    const void *end = std::memchr(text, 0, room);
    if (!end)
        fail("unterminated or overlong name at " + hex(rva));
    return std::string_view(text, size_t(static_cast<const char *>(end) - text));
}

// What the loader writes or calls must lie inside the mapped image.
void PeImage::require_in_image(uint32_t rva, uint32_t size, const char *what) const
{
    // The sum is taken in 64 bits. With size_of_image 0x5000, rva 0x4FFF passes for size 1 and
    // fails for size 2.
    if (uint64_t(rva) + size > size_of_image_)
        fail(std::string(what) + " at " + hex(rva) + " lies outside the image");
}

// Only a regular file, and only up to max_file_size: a device, a pipe or a
// directory would block, never end or fail half-way.
PeImage PeImage::read_file(const std::string &path)
{
    // Builds the error rather than throwing it, so each call site throws; messages name the step
    // "reading" rather than fail's "parsing".
    const auto fail_reading = [&](const std::string &what) -> LoadError {
        return LoadError(printable(path) + ": reading: " + what);
    };
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type checks below
    // reject it; O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw fail_reading(std::string("cannot open the file (") + std::strerror(errno) + ")");
    // Closes the descriptor on every exit, throws included; it stays open until parse returns or
    // throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {
    };
    if (::fstat(fd, &status) != 0)
        throw fail_reading(std::string("cannot read its status (") + std::strerror(errno) + ")");
    if (S_ISDIR(status.st_mode))
        throw fail_reading("it is a directory");
    if (!S_ISREG(status.st_mode))
        throw fail_reading("not a regular file");
    // Checked before the buffer is allocated, so an oversized file allocates nothing.
    if (uint64_t(status.st_size) > max_file_size)
        throw fail_reading("larger than " + std::to_string(max_file_size) + " bytes (" +
                           std::to_string(status.st_size) + ")");
    std::vector<uint8_t> bytes(size_t(status.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw fail_reading(std::string("read failed (") + std::strerror(errno) + ")");
        if (n == 0)
            break; // it shrank while being read
        got += size_t(n);
    }
    // Keeps only what was read; bytes added after fstat are never read because the loop stops at
    // the size fstat gave.
    bytes.resize(got);
    return parse(std::move(bytes), path);
}

PeImage PeImage::parse(std::vector<uint8_t> file, const std::string &label)
{
    PeImage image;
    image.label_ = label;
    // Copies of the image share these bytes, which keeps the string_views of their tables valid.
    image.file_ = std::make_shared<const std::vector<uint8_t>>(std::move(file));
    const std::vector<uint8_t> &f = *image.file_;

    // Needed when parse is called directly rather than through read_file.
    if (f.size() > max_file_size)
        image.fail("larger than " + std::to_string(max_file_size) + " bytes");
    if (f.size() < pe::dos_header::size || f[pe::dos_header::magic] != 'M' || f[pe::dos_header::magic + 1] != 'Z')
        image.fail("not a PE file (no MZ header)");
    // e_lfanew gives the offset of the PE signature; read32 fails on any offset outside the file.
    const uint32_t signature = image.read32(pe::dos_header::e_lfanew);
    if (image.read32(signature) != pe::signature)
        image.fail("not a PE file (no PE signature at " + hex(signature) + ")");

    const uint32_t coff = signature + pe::signature_size;
    image.machine_ = uint16_t(image.read16(coff + pe::file_header::machine));
    if (image.machine_ != pe::machine_i386)
        image.fail("not an i386 image (machine " + hex(image.machine_) + ")");
    const uint32_t section_count = image.read16(coff + pe::file_header::number_of_sections);
    const uint32_t optional_size = image.read16(coff + pe::file_header::size_of_optional_header);
    if (!(image.read16(coff + pe::file_header::characteristics) & pe::file_dll))
        image.fail("not a DLL (the DLL flag of the file header is clear)");

    const uint32_t optional = coff + pe::file_header::size;
    // optional_size must cover the fixed fields; how many directories fit is worked out below.
    if (optional_size < pe::optional_header::size_without_directories ||
        image.read16(optional + pe::optional_header::magic) != pe::optional_magic_pe32)
        image.fail("not a PE32 optional header");
    image.entry_rva_ = image.read32(optional + pe::optional_header::address_of_entry_point);
    // File offset of the ImageBase field; the headers_end check below keeps it inside the mapped
    // headers.
    image.image_base_field_offset_ = optional + pe::optional_header::image_base;
    image.image_base_ = image.read32(optional + pe::optional_header::image_base);
    image.size_of_image_ = image.read32(optional + pe::optional_header::size_of_image);
    image.size_of_headers_ = image.read32(optional + pe::optional_header::size_of_headers);
    if (image.image_base_ % 0x10000 != 0)
        image.fail("image base " + hex(image.image_base_) + " is not a multiple of 64 KiB");
    if (image.size_of_image_ == 0 || image.size_of_image_ > max_image_size)
        image.fail("size of image " + hex(image.size_of_image_) + " is 0 or larger than " + hex(max_image_size));
    // With size_of_headers at most the file size, every header RVA is also a valid file offset.
    if (image.size_of_headers_ > f.size() || image.size_of_headers_ > image.size_of_image_)
        image.fail("bad size of headers");

    if (section_count == 0 || section_count > max_sections)
        image.fail("bad number of sections (" + std::to_string(section_count) + ")");
    // The loader maps the headers and patches the image base in them when
    // it relocates, so they must lie inside the headers it maps.
    const uint64_t headers_end = uint64_t(optional) + optional_size + pe::section_header::size * section_count;
    if (headers_end > image.size_of_headers_)
        image.fail("the PE headers end at " + hex(uint32_t(headers_end)) + ", beyond the size of headers " +
                   hex(image.size_of_headers_));

    // Takes the smaller of the declared count and what fits in optional_size, so directory reads
    // stay within the optional header.
    const uint32_t directory_count =
        std::min<uint32_t>(image.read32(optional + pe::optional_header::number_of_rva_and_sizes),
                           (optional_size - pe::optional_header::size_without_directories) / pe::data_directory::size);
    // A directory beyond the count reads as {0, 0}, which the callers below treat as absent
    // because they test rva.
    auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directory_count)
            return {0, 0};
        const uint32_t at = optional + pe::optional_header::data_directories + pe::data_directory::size * index;
        return {image.read32(at + pe::data_directory::virtual_address),
                image.read32(at + pe::data_directory::size_field)};
    };

    for (uint32_t i = 0; i < section_count; ++i) {
        const uint32_t header = optional + optional_size + pe::section_header::size * i;
        Section section;
        // strnlen stops at name_size, because a name that fills its field has no terminator.
        const char *name = reinterpret_cast<const char *>(f.data()) + header + pe::section_header::name;
        section.name.assign(name, strnlen(name, pe::section_header::name_size));
        section.virtual_size = image.read32(header + pe::section_header::virtual_size);
        section.rva = image.read32(header + pe::section_header::virtual_address);
        section.raw_size = image.read32(header + pe::section_header::size_of_raw_data);
        section.raw_offset = image.read32(header + pe::section_header::pointer_to_raw_data);
        section.characteristics = image.read32(header + pe::section_header::characteristics);
        // A section with no raw data has no file bytes, so its offset is not checked.
        if (section.raw_size && uint64_t(section.raw_offset) + section.raw_size > f.size())
            image.fail("section " + printable(section.name) + " runs past the end of the file");
        // A section may not start inside the headers and must fit in the image by its mapped size.
        if (section.rva < image.size_of_headers_ ||
            uint64_t(section.rva) + section.mapped_size() > image.size_of_image_)
            image.fail("section " + printable(section.name) + " lies outside the image");
        // The Windows loader refuses sections out of address order or
        // overlapping too. When each starts at or after the end of the one
        // before it, no byte of the image belongs to two sections.
        if (!image.sections_.empty()) {
            const Section &before = image.sections_.back();
            const std::string both = "section " + printable(section.name) + " at " + hex(section.rva) +
                                     " and section " + printable(before.name) + " at " + hex(before.rva);
            if (section.rva < before.rva)
                image.fail(both + " are not in address order");
            // The check above makes section.rva >= before.rva, so the subtraction cannot wrap.
            // With before at 0x1000 mapping 0x1800 bytes, a section at 0x2000 gives 0x1000 <
            // 0x1800 and fails.
            if (section.rva - before.rva < before.mapped_size())
                image.fail(both + " overlap");
        }
        // Sections are kept in address order, which the binary search of section_at requires.
        image.sections_.push_back(section);
    }

    // An entry point of 0 means the DLL has none.
    if (image.entry_rva_)
        image.require_in_image(image.entry_rva_, 1, "the entry point");
    // The export size lets read_exports tell forwarders from code addresses.
    if (auto [rva, size] = directory(pe::data_directory::export_table); rva)
        image.read_exports(rva, size);
    if (auto [rva, size] = directory(pe::data_directory::import_table); rva)
        image.read_imports(rva);
    if (auto [rva, size] = directory(pe::data_directory::base_relocation_table); rva)
        image.read_relocations(rva, size);
    if (auto [rva, size] = directory(pe::data_directory::tls_table); rva)
        image.read_tls(rva);
    return image;
}

void PeImage::read_exports(uint32_t rva, uint32_t size)
{
    namespace field = pe::export_directory;
    // The whole directory must lie in file data.
    const uint32_t at = file_offset(rva, field::size);
    exports_.dll_name = string_at(read32(at + field::name));
    exports_.ordinal_base = read32(at + field::ordinal_base);
    const uint32_t function_count = read32(at + field::number_of_functions);
    const uint32_t name_count = read32(at + field::number_of_names);
    const uint32_t functions = read32(at + field::address_of_functions);
    const uint32_t names = read32(at + field::address_of_names);
    const uint32_t name_ordinals = read32(at + field::address_of_name_ordinals);
    // Also bounds names_of, since name_count may not exceed function_count.
    if (function_count > max_exports || name_count > function_count)
        fail("bad export directory (" + std::to_string(function_count) + " functions, " + std::to_string(name_count) +
             " names)");

    // One list per function index, so a function with several names collects all of them.
    std::vector<std::vector<std::string_view>> names_of(function_count);
    for (uint32_t i = 0; i < name_count; ++i) {
        // The name ordinal array holds 16-bit indices into the function array, not biased
        // ordinals.
        const uint32_t index = read16(file_offset(name_ordinals + 2 * i, 2));
        if (index >= function_count)
            fail("export name refers to a missing function");
        names_of[index].push_back(string_at(rva32(names + 4 * i)));
    }
    for (uint32_t index = 0; index < function_count; ++index) {
        ExportEntry entry;
        // With ordinal_base 1, index 0 becomes ordinal 1.
        entry.ordinal = exports_.ordinal_base + index;
        entry.rva = rva32(functions + 4 * index);
        // A zero address is an unused slot, so the stored entries may skip ordinals and names
        // pointing at such a slot are dropped.
        if (entry.rva == 0)
            continue;
        const std::string what = "export ordinal " + std::to_string(entry.ordinal);
        require_in_image(entry.rva, 1, what.c_str());
        entry.names = std::move(names_of[index]);
        // An address inside the export directory is the name of the
        // function it forwards to.
        if (entry.rva >= rva && entry.rva - rva < size)
            entry.forwarder = string_at(entry.rva);
        exports_.entries.push_back(std::move(entry));
    }
}

void PeImage::read_imports(uint32_t rva)
{
    namespace field = pe::import_descriptor;
    // The walk ends at a descriptor whose name and first thunk are both 0, or fails when the count
    // reaches the cap.
    for (uint32_t descriptor = rva, count = 0;; descriptor += field::size, ++count) {
        if (count == max_imports)
            fail("more than " + std::to_string(max_imports) + " import descriptors");
        const uint32_t lookup = rva32(descriptor + field::original_first_thunk);
        const uint32_t name = rva32(descriptor + field::name);
        const uint32_t first_thunk = rva32(descriptor + field::first_thunk);
        if (name == 0 && first_thunk == 0)
            return;
        const std::string_view dll = string_at(name);
        // Without a lookup table, the import address table itself is read for the names and
        // ordinals.
        const uint32_t thunks = lookup ? lookup : first_thunk;
        for (uint32_t i = 0;; ++i) {
            // Each thunk must lie in file data, because rva32 goes through file_offset.
            const uint32_t thunk = rva32(thunks + 4 * i);
            if (thunk == 0)
                break;
            if (imports_.size() == max_imports)
                fail("more than " + std::to_string(max_imports) + " imports");
            // Slot i of the address table is first_thunk + 4 * i; it need only lie in the image,
            // since the loader writes it.
            const uint64_t iat = uint64_t(first_thunk) + 4 * i;
            if (iat + 4 > size_of_image_)
                fail("an import address at " + hex(uint32_t(iat)) + " lies outside the image");
            ImportEntry entry;
            entry.dll = dll;
            entry.iat_rva = uint32_t(iat);
            // With the ordinal flag set, the low 16 bits are the ordinal; otherwise the thunk is
            // the RVA of a hint, followed by the name.
            if (thunk & pe::import_by_ordinal)
                entry.ordinal = thunk & 0xFFFF;
            else
                entry.function = string_at(thunk + pe::hint_size);
            // One flat list across all DLLs, in descriptor then thunk order.
            imports_.push_back(entry);
        }
    }
}

void PeImage::read_relocations(uint32_t rva, uint32_t size)
{
    namespace field = pe::base_relocation_block;
    // In 64 bits, so that no crafted size can wrap an offset around.
    const uint64_t end = uint64_t(rva) + size;
    if (end > size_of_image_)
        fail("the base relocations lie outside the image");
    // Each entry of a real file takes 2 bytes of the file and changes a
    // word of its own in the image, so no real file has more entries than
    // either bound. Without them, sections that share one blob of entries in
    // the file would make the file's bytes count many times over.
    const uint64_t max_entries = std::min<uint64_t>(size_of_image_ / 4, file_->size() / field::entry_size);
    uint64_t entries = 0;
    // Bounded by max_entries, so a large declared size cannot reserve much memory.
    relocations_.reserve(std::min<uint64_t>(size / field::entry_size, max_entries));
    const std::vector<uint8_t> &f = *file_;
    // block is 64-bit, so block + block_size cannot wrap in the comparisons below.
    for (uint64_t block = rva; block < end;) {
        const uint32_t page = rva32(uint32_t(block + field::page_rva));
        const uint32_t block_size = rva32(uint32_t(block + field::size_of_block));
        // A block must hold its header and whole entries and end inside the directory; since
        // block_size is at least header_size, the loop always advances.
        if (block_size < field::header_size || block_size % field::entry_size || block + block_size > end)
            fail("bad base relocation block at " + hex(uint32_t(block)));
        // Counts entries across all blocks, including those later skipped as absolute.
        entries += (block_size - field::header_size) / field::entry_size;
        if (entries > max_entries)
            fail("more than " + std::to_string(max_entries) +
                 " base relocation entries (the 4-byte words of the image or the 2-byte words of the file)");
        // The whole block must lie in file data; entry_at below reads bytes with no further bounds
        // check.
        const uint32_t at = file_offset(uint32_t(block), block_size);
        const auto entry_at = [&](uint32_t offset) { return uint16_t(f[offset] | (f[offset + 1] << 8)); };
        for (uint32_t entry = at + field::header_size; entry < at + block_size; entry += field::entry_size) {
            const uint16_t word = entry_at(entry);
            const uint64_t target = uint64_t(page) + (word & field::offset_mask);
            Relocation relocation;
            relocation.type = pe::RelocationType(word >> field::type_shift);
            // HIGH and LOW change 2 bytes; HIGHLOW changes 4.
            uint32_t width = 2;
            switch (relocation.type) {
            // Absolute entries are padding: they are skipped and not stored.
            case pe::relocation_absolute:
                continue;
            case pe::relocation_highlow:
                width = 4;
                break;
            case pe::relocation_high:
            case pe::relocation_low:
                break;
            case pe::relocation_highadj:
                // HIGHADJ takes the following entry as its low half, and that entry is not handled
                // as a relocation of its own.
                entry += field::entry_size;
                if (entry >= at + block_size)
                    fail("HIGHADJ base relocation at " + hex(uint32_t(target)) + " without the entry for its low half");
                relocation.low_half = entry_at(entry);
                break;
            default:
                fail("unsupported base relocation type " + std::to_string(relocation.type));
            }
            // 64-bit sum, so a page near 2^32 cannot wrap around the check.
            if (target + width > size_of_image_)
                fail("base relocation outside the image at " + hex(uint32_t(target)));
            relocation.rva = uint32_t(target);
            relocations_.push_back(relocation);
        }
        block += block_size;
    }
    // Page by page, so that the loader reads and writes each page about once
    // however the file orders its blocks; in file order within a page.
    std::stable_sort(relocations_.begin(), relocations_.end(),
                     [](const Relocation &a, const Relocation &b) { return a.rva / page_size < b.rva / page_size; });
}

void PeImage::read_tls(uint32_t rva)
{
    namespace field = pe::tls_directory;
    const uint32_t at = file_offset(rva, field::size);
    TlsDirectory tls;
    tls.raw_data_start = read32(at + field::start_address_of_raw_data);
    tls.raw_data_end = read32(at + field::end_address_of_raw_data);
    tls.index_address = read32(at + field::address_of_index);
    tls.callbacks_address = read32(at + field::address_of_callbacks);
    tls.zero_fill = read32(at + field::size_of_zero_fill);
    // Both the template and the zero fill are limited to 1 MiB.
    if (tls.raw_data_end < tls.raw_data_start || tls.raw_data_end - tls.raw_data_start > 0x100000 ||
        tls.zero_fill > 0x100000)
        fail("bad TLS directory");
    // Its addresses are virtual addresses at the preferred base.
    const auto require_address = [&](uint32_t address, uint32_t size, const char *what) {
        // Turns an absolute address into an RVA by subtracting the preferred base; an address
        // below the base cannot be in the image.
        if (address < image_base_)
            fail(std::string(what) + " at " + hex(address) + " lies outside the image");
        require_in_image(address - image_base_, size, what);
    };
    // Addresses of 0 mean there is no template to copy.
    if (tls.raw_data_start || tls.raw_data_end)
        require_address(tls.raw_data_start, tls.raw_data_end - tls.raw_data_start, "the TLS template");
    // The index slot is 4 bytes; only the first 4 bytes of the callback array are checked.
    if (tls.index_address)
        require_address(tls.index_address, 4, "the TLS index");
    if (tls.callbacks_address)
        require_address(tls.callbacks_address, 4, "the TLS callbacks");
    // tls_ stays empty unless a TLS directory is present and passes these checks.
    tls_ = tls;
}

} // namespace host
