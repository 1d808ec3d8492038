#include "pellax_core/json_read.hpp"

#include <algorithm>

#include "pellax_core/ws_api_json.hpp"

namespace pellax_core::json_read {

using nlohmann::json;

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + ws_api::dump_compact(v) + "`";
        case json::value_t::number_float:
            return "floating point `" + ws_api::dump_compact(v) + "`";
        case json::value_t::string:
            return "string " + ws_api::dump_compact(v);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string read_record(const json& v, std::string_view name, const std::vector<std::string_view>& fields,
                        const std::vector<bool>& required, const FieldReader& read, std::size_t array_min) {
    if (v.is_array()) {
        const std::size_t n = fields.size();
        for (std::size_t i = 0; i < n && i < v.size(); ++i) {
            if (auto error = read(i, v[i]); !error.empty()) return error;
        }
        const auto length = "invalid length " + std::to_string(v.size()) + ", expected ";
        if (v.size() < std::min(array_min, n)) {
            return length + "struct " + std::string(name) + " with " + std::to_string(n) +
                   (n == 1 ? " element" : " elements");
        }
        if (v.size() > n) return length + "fewer elements in array";
        return {};
    }
    if (!v.is_object()) return invalid_type(v, "struct " + std::string(name));
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {  // in the object's key order
        const auto f = std::find(fields.begin(), fields.end(), it.key());
        if (f == fields.end()) continue;
        const auto i = static_cast<std::size_t>(f - fields.begin());
        seen[i] = true;
        if (auto error = read(i, it.value()); !error.empty()) return error;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (required[i] && !seen[i]) return "missing field `" + std::string(fields[i]) + "`";
    }
    return {};
}

}  // namespace pellax_core::json_read
