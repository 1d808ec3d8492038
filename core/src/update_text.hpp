// Text helpers shared by the update and the feedback mail.
#pragma once

#include <string_view>

namespace pellax_core::update::detail {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text. Invalid sequences
// are never removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace pellax_core::update::detail
