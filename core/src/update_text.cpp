#include "update_text.hpp"

#include <cstdint>

namespace pellax_core::update::detail {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the UTF-8 sequence that starts with this lead byte (0 for a byte that cannot start one).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes the code point at the start of text; returns its length, or 0 when the bytes are no valid sequence.
std::size_t decode(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t len = sequence_length(lead);
    if (len == 0 || len > text.size()) return 0;
    if (len == 1) {
        out = lead;
        return 1;
    }
    char32_t c = lead & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    for (;;) {
        char32_t c = 0;
        std::size_t len = decode(text, c);
        if (len == 0 || !is_white_space(c)) break;
        text.remove_prefix(len);
    }
    for (;;) {
        // Step back over continuation bytes to the start of the last sequence (at most four bytes).
        std::size_t start = text.size();
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start == 0) break;
        --start;
        char32_t c = 0;
        std::string_view last = text.substr(start);
        if (decode(last, c) != last.size() || !is_white_space(c)) break;
        text.remove_suffix(last.size());
    }
    return text;
}

}  // namespace pellax_core::update::detail
