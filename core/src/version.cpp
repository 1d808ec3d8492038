/*
 * Turns a dotted version string into one integer, so that versions can be compared as plain
 * numbers. The trimmed text is split at its dots, and the number of parts picks the form: "1.2.3",
 * or "1.0203" with two digits each for the middle and last number. Both of these give 10203. Text
 * in neither form gives no key.
 */
#include "pellax_core/version.hpp"

#include <string>
#include <vector>

#include "pellax_core/text.hpp"

namespace pellax_core::update {
namespace {

// An optional '+', then at least one ASCII digit, the value fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // Only one sign is dropped: "+7" gives 7, while "+" and "++7" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

// a*10000 + b*100 + c; a sum beyond 64 bits gives no key rather than a wrapped one that would order wrongly.
std::optional<std::uint64_t> combine(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t key = 0;
    std::uint64_t mid = 0;
    if (__builtin_mul_overflow(a, 10000u, &key) || __builtin_mul_overflow(b, 100u, &mid) ||
        __builtin_add_overflow(key, mid, &key) || __builtin_add_overflow(key, c, &key))
        return std::nullopt;
    return key;
}

}  // namespace

std::optional<std::uint64_t> version_key(std::string_view text) {
    text = pellax_core::text::trim_white_space(text);
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        // Without a dot, the npos count takes the rest, so the last part is stored before the loop
        // ends. "1..2" yields an empty middle part, which parse_unsigned rejects.
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts.size() == 3) {
        auto a = parse_unsigned(parts[0]);
        auto b = parse_unsigned(parts[1]);
        auto c = parse_unsigned(parts[2]);
        if (!a || !b || !c) return std::nullopt;
        return combine(*a, *b, *c);
    }
    if (parts.size() == 2) {
        std::string_view minor = parts[1];
        if (minor.size() != 4) return std::nullopt;
        // Checked here because the lambda below does unchecked digit arithmetic; this also refuses
        // a '+'.
        for (char ch : minor)
            if (ch < '0' || ch > '9') return std::nullopt;
        auto a = parse_unsigned(parts[0]);
        if (!a) return std::nullopt;
        auto two = [](char hi, char lo) { return static_cast<std::uint64_t>((hi - '0') * 10 + (lo - '0')); };
        return combine(*a, two(minor[0], minor[1]), two(minor[2], minor[3]));
    }
    return std::nullopt;
}

}  // namespace pellax_core::update
