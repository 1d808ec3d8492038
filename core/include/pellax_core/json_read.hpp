// Reading typed values out of parsed JSON, with the error texts every reader of the program answers: "invalid
// type: integer `5`, expected a string", "missing field `id`", "invalid length 2, expected struct PlayerCfg
// with 3 elements".
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pellax_core::json_read {

// What a value is, as the texts name it: null, boolean `true`, integer `5`, floating point `2.5`, string "A",
// sequence, map.
std::string describe(const nlohmann::json& value);

// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Reads one field of a record: the error text, empty when the value fits.
using FieldReader = std::function<std::string(std::size_t index, const nlohmann::json& value)>;

inline constexpr std::size_t EVERY_FIELD = std::numeric_limits<std::size_t>::max();

// A record given as an object or as an array. `fields` names the fields in record order. Object form: fields
// of other names are ignored, the present ones are read in the object's key order, then the first field of
// `required` that was absent fails. Array form: the values by position; the array holds at least `array_min`
// of them (every one by default), the fields after it may be left out, and none more. Answers the first error
// text, empty when the record read.
std::string read_record(const nlohmann::json& value, std::string_view name,
                        const std::vector<std::string_view>& fields, const std::vector<bool>& required,
                        const FieldReader& read, std::size_t array_min = EVERY_FIELD);

}  // namespace pellax_core::json_read
