#include "shell/args.hpp"

#include <limits>

#include "pellax_core/json_read.hpp"

namespace pellax_shell::args {

using pellax_core::json_read::invalid_type;

namespace {
const nlohmann::json EMPTY_OBJECT = nlohmann::json::object();
}

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(cmd).append("`: ").append(why);
    return s;
}

std::string missing_key(std::string_view cmd, std::string_view key) {
    std::string s = "command ";
    s.append(cmd).append(" missing required key ").append(key);
    return s;
}

std::optional<std::string> as_text(const nlohmann::json& v, std::string* why) {
    if (v.is_string()) return v.get<std::string>();
    if (why) *why = invalid_type(v, "a string");
    return std::nullopt;
}

std::optional<bool> as_bool(const nlohmann::json& v, std::string* why) {
    if (v.is_boolean()) return v.get<bool>();
    if (why) *why = invalid_type(v, "a boolean");
    return std::nullopt;
}

std::optional<std::int64_t> as_int(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, std::string_view name,
                                   std::string* why) {
    // A float in JSON terms (fraction or exponent, 50.0 included) is never an integer.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (hi >= 0 && u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(u);
        if (why) *why = "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= lo && i <= hi) return i;
        if (why) *why = "invalid value: integer `" + v.dump() + "`, expected " + std::string(name);
        return std::nullopt;
    }
    if (why) *why = invalid_type(v, name);
    return std::nullopt;
}

std::string text_field(const nlohmann::json& v, std::string& out) {
    std::string why;
    if (auto t = as_text(v, &why)) out = std::move(*t);
    return why;
}

std::string bool_field(const nlohmann::json& v, bool& out) {
    std::string why;
    if (auto b = as_bool(v, &why)) out = *b;
    return why;
}

Reader::Reader(std::string_view cmd, const nlohmann::json& args)
    : cmd_(cmd), args_(args.is_object() ? &args : &EMPTY_OBJECT) {}

void Reader::fail(std::string_view key, std::string_view why) {
    if (error_.empty()) error_ = invalid_args(key, cmd_, why);
}

const nlohmann::json* Reader::present(std::string_view key) {
    if (!ok()) return nullptr;
    const auto it = args_->find(key);
    if (it == args_->end()) {
        fail(key, missing_key(cmd_, key));
        return nullptr;
    }
    return &*it;
}

std::optional<std::string> Reader::text(std::string_view key) {
    const nlohmann::json* v = present(key);
    if (!v) return std::nullopt;
    std::string why;
    auto out = as_text(*v, &why);
    if (!out) fail(key, why);
    return out;
}

std::optional<bool> Reader::boolean(std::string_view key) {
    const nlohmann::json* v = present(key);
    if (!v) return std::nullopt;
    std::string why;
    auto out = as_bool(*v, &why);
    if (!out) fail(key, why);
    return out;
}

std::optional<bool> Reader::optional_boolean(std::string_view key, bool fallback) {
    if (!ok()) return std::nullopt;
    const auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) return fallback;
    std::string why;
    auto out = as_bool(*it, &why);
    if (!out) fail(key, why);
    return out;
}

std::optional<std::int64_t> Reader::integer(std::string_view key, std::int64_t lo, std::int64_t hi,
                                            std::string_view name) {
    const nlohmann::json* v = present(key);
    if (!v) return std::nullopt;
    std::string why;
    auto out = as_int(*v, lo, hi, name, &why);
    if (!out) fail(key, why);
    return out;
}

std::optional<std::int32_t> Reader::i32(std::string_view key) {
    auto v = integer(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
}

std::optional<std::int64_t> Reader::i64(std::string_view key) {
    return integer(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

std::optional<std::uint32_t> Reader::u32(std::string_view key) {
    auto v = integer(key, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

std::optional<std::uint16_t> Reader::u16(std::string_view key) {
    auto v = integer(key, 0, std::numeric_limits<std::uint16_t>::max(), "u16");
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}

std::optional<nlohmann::json> Reader::any(std::string_view key) {
    const nlohmann::json* v = present(key);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace pellax_shell::args
