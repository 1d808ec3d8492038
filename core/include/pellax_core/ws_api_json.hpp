// JSON text as control surfaces see it: a compact writer whose floats are the shortest decimal that reads
// back to the same double and keep a fractional part (50.0, -6.0), a parser that refuses deep nesting before
// it builds anything, and an equality that tells an integer from a float.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_core::ws_api {

// Compact text (no white space). Objects are written in the order the value holds them (sorted for
// nlohmann::json, insertion order for ordered_json). Strings keep non-ASCII characters as UTF-8; invalid
// UTF-8 is replaced by U+FFFD. A non-finite float, which JSON cannot hold, is written as null.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// Appends the float form: shortest round-trip digits, fixed notation for 1e-5 <= |x| < 1e16 with ".0" on
// whole values, else exponent notation such as 1e16 or 1.5e-7.
void append_double(std::string& out, double value);

// Parses one JSON text without throwing. Absent when the text is not JSON or when arrays and objects nest
// deeper than `max_depth` (checked on the raw text first, so no deep value is ever built).
std::optional<nlohmann::json> parse_limited(std::string_view text, std::size_t max_depth);

// JSON equality where numbers are equal only within one kind (non-negative integer, negative integer, float);
// floats compare numerically, so 0.0 equals -0.0. Objects compare by keys and values.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace pellax_core::ws_api
