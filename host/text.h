// Text for one-line messages: numbers in hex, and bytes from files or
// command lines made printable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host
{

// "0x" and the value in lower-case hex digits.
inline std::string hex(uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xF;
        if (digit || started || shift == 0) {
            text += digits[digit];
            started = true;
        }
    }
    return text;
}

// Text from a file or a command line, fit for a one-line message: every byte
// outside printable ASCII is shown as \xNN, and a backslash as \\, so that
// an escape in the text cannot pass for a byte that was escaped.
inline std::string printable(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

} // namespace host
