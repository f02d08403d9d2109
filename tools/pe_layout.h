// The places in a PE32 file worth damaging, found by walking the undamaged
// file: header fields, data directories, section headers, the entries of the
// export, import, relocation and TLS tables, and where code starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mutation
{

using Bytes = std::vector<uint8_t>;

struct Field {
    uint32_t offset;
    uint32_t size; // 2 or 4
    std::string what;
};

struct CodeStart {
    uint32_t offset;
    std::string what;
};

struct Layout {
    std::vector<Field> fields;
    std::vector<CodeStart> code;
};

// The code starts are the DLL entry, the TLS callbacks and the exports named
// in called_exports.
Layout read_layout(const Bytes &file, const std::vector<std::string> &called_exports);

} // namespace mutation
