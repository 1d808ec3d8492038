// Strict reading of a command's JSON arguments: by exact key, in the order the command lists them; the first key
// that is missing or does not fit decides the rejection. A text is a JSON string (null is not a text), a boolean
// true or false, an integer a JSON number written without fraction or exponent that fits the stated width. Keys a
// command does not read are ignored. Nothing is converted: 50.5 never becomes 50, 300 never wraps into a byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellax_shell::args {

// "invalid args `{key}` for command `{cmd}`: {why}"
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why);
// "command {cmd} missing required key {key}"
std::string missing_key(std::string_view cmd, std::string_view key);

// Value readers on their own (no key): absent with `why` set when the value does not fit.
std::optional<std::string> as_text(const nlohmann::json& v, std::string* why);
std::optional<bool> as_bool(const nlohmann::json& v, std::string* why);
std::optional<std::int64_t> as_int(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, std::string_view name,
                                   std::string* why);
// The same as field readers of pellax_core::json_read::read_record: the error text, empty when the value
// fits.
std::string text_field(const nlohmann::json& v, std::string& out);
std::string bool_field(const nlohmann::json& v, bool& out);

class Reader {
public:
    // `args` is the request's argument object; anything else reads as an object without keys.
    Reader(std::string_view cmd, const nlohmann::json& args);
    Reader(std::string_view cmd, const nlohmann::json&& args) = delete;  // the reader keeps a reference

    std::optional<std::string> text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    // Absent and null both read as `fallback`; any other value must be a boolean.
    std::optional<bool> optional_boolean(std::string_view key, bool fallback);
    std::optional<std::int32_t> i32(std::string_view key);
    std::optional<std::int64_t> i64(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<std::uint16_t> u16(std::string_view key);
    // Any JSON value, null included; only a missing key fails.
    std::optional<nlohmann::json> any(std::string_view key);
    // A record: `parse` returns the value, or nothing with `why` describing the fault.
    template <class T>
    std::optional<T> record(std::string_view key,
                            const std::function<std::optional<T>(const nlohmann::json&, std::string&)>& parse) {
        const nlohmann::json* v = present(key);
        if (!v) return std::nullopt;
        std::string why;
        auto out = parse(*v, why);
        if (!out) fail(key, why.empty() ? "invalid value" : why);
        return out;
    }

    bool ok() const { return error_.empty(); }
    // The rejection text of the first failure.
    const std::string& error() const { return error_; }

private:
    const nlohmann::json* present(std::string_view key);  // null after a failure or when the key is missing
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t lo, std::int64_t hi, std::string_view name);
    void fail(std::string_view key, std::string_view why);

    std::string cmd_;
    const nlohmann::json* args_;
    std::string error_;
};

}  // namespace pellax_shell::args
