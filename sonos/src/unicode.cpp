/*
 * Lowercases UTF-8 text by way of ICU's UTF-16 strings.
 */
#include "pellax_sonos/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pellax_sonos {

std::string unicode_lower(std::string_view text) {
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the process's locale: "I" becomes "i" even
    // under Turkish settings.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}


}  // namespace pellax_sonos
