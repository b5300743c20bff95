// File content quoted in an error message. Messages reach Python as str, so they must be valid
// UTF-8: bytes that do not form valid UTF-8 (binary junk, Latin-1 text) are written as \xNN, and
// the quote is cut after a bounded length so that a huge token does not make a huge message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

inline std::string quoted_text(std::string_view text, std::size_t max_bytes = 200) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < max_bytes) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Length of a well-formed UTF-8 sequence starting here (0: not one).
        std::size_t length = 0;
        if (byte >= 0x20 && byte < 0x7f) {
            length = 1;
        } else if (byte >= 0xc2 && byte <= 0xf4) {
            length = byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
            if (i + length > text.size()) {
                length = 0;
            } else {
                const auto second = static_cast<unsigned char>(text[i + 1]);
                // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
                const unsigned char low = byte == 0xe0 ? 0xa0 : byte == 0xf0 ? 0x90 : 0x80;
                const unsigned char high = byte == 0xed ? 0x9f : byte == 0xf4 ? 0x8f : 0xbf;
                if (second < low || second > high) length = 0;
                for (std::size_t k = 2; k < length && length != 0; ++k) {
                    const auto next = static_cast<unsigned char>(text[i + k]);
                    if (next < 0x80 || next > 0xbf) length = 0;
                }
            }
        }
        if (length == 0) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    if (i < text.size()) out += "...";
    return out;
}

}  // namespace veltrane
