// The program's version text and the rule that orders version texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellax_core::update {

// The version of this release; also what `app_version` answers and the firmware version the control API
// reports.
inline constexpr std::string_view CURRENT_VERSION = "35.0924";

// A number that orders version texts: a.b.c gives a*10000 + b*100 + c, a.bbcc the same with bb and cc as
// two-digit numbers (so 35.0924, 35.9.24 and 35.09.24 are equal). Absent for any other form and for a key
// beyond 64 bits.
std::optional<std::uint64_t> version_key(std::string_view text);

}  // namespace pellax_core::update
