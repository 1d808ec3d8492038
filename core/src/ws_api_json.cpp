#include "pellax_core/ws_api_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "pellax_core/text.hpp"

namespace pellax_core::ws_api {
namespace {



template <class Json>
void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::json::value_t::number_unsigned: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::json::value_t::number_float:
            append_double(out, v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            text::append_json_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, element);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                text::append_json_string(out, it.key());
                out.push_back(':');
                write_value(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::binary:
            out += "null";
            break;  // never built here; JSON has no such type
    }
}

enum class NumberKind { none, non_negative, negative, floating };

NumberKind kind_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return NumberKind::non_negative;
    if (v.is_number_integer())
        return v.get<std::int64_t>() < 0 ? NumberKind::negative : NumberKind::non_negative;
    if (v.is_number_float()) return NumberKind::floating;
    return NumberKind::none;
}

// Deepest bracket nesting of a JSON text, counting outside strings only; stops early past `limit`.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form "d.ddde+XX"; the layout below is ours.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits[0..point) stand before the decimal point
    const int k = point - length;
    if (k >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
}

std::string dump_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::optional<nlohmann::json> parse_limited(std::string_view text, std::size_t max_depth) {
    if (!nesting_within(text, max_depth)) return std::nullopt;
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
    const NumberKind ka = kind_of(a);
    const NumberKind kb = kind_of(b);
    if (ka != NumberKind::none || kb != NumberKind::none) {
        if (ka != kb) return false;
        switch (ka) {
            case NumberKind::non_negative:
                return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            case NumberKind::negative:
                return a.get<std::int64_t>() == b.get<std::int64_t>();
            case NumberKind::floating:
                return a.get<double>() == b.get<double>();
            case NumberKind::none:
                return false;
        }
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!strict_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {  // both sorted by key
            if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
        }
        return true;
    }
    return a == b;  // null, boolean, string
}

}  // namespace pellax_core::ws_api
