// UTF-8 helpers shared by every module that turns outside bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace pellax_core::text {

// The bytes read as UTF-8, each invalid sequence (its longest valid-looking prefix, at least one byte)
// replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `text` without the characters of the Unicode White_Space property at both ends. Invalid UTF-8 is not white
// space.
std::string_view trim_white_space(std::string_view text);

// Percent-encoding of every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), with capital hex digits.
std::string url_encode(std::string_view text);

// Base64 with the standard alphabet and padding, no line breaks; any length.
std::string base64_encode(std::string_view bytes);

// Appends `text` as a JSON string, escaped as the JSON library writes it: the short escapes, other control
// characters as \u00xx, everything else unchanged. Invalid UTF-8 is first repaired as utf8_lossy does.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pellax_core::text
