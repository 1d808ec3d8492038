// Unicode text rules shared by discovery's name order and the library search.
#pragma once

#include <string>
#include <string_view>

namespace pellax_sonos {

// The full Unicode default lower-case mapping of the whole text (the length may change); invalid UTF-8 is
// replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace pellax_sonos
