// Unicode text rules shared by discovery's name order, the library search and the trimming of user input.
#pragma once

#include <string>
#include <string_view>

namespace pellax_sonos {

// The full Unicode default lower-case mapping of the whole text (the length may change); invalid UTF-8 is
// replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

// `text` without the Unicode White_Space characters at both ends. Invalid UTF-8 is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace pellax_sonos
