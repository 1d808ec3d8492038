/*
 * Checks the JSON text layer against exact results: how doubles are printed, how whole values are
 * dumped, which texts the parser accepts and when two values count as equal. The float tests send
 * doubles through float_text, one against a fixed table and one against many generated values
 * judged by std::to_chars and strtod. The tests share no state, so each can run alone.
 */
#include "pellax_core/ws_api_json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace ws = pellax_core::ws_api;
using nlohmann::json;

namespace {

std::string float_text(double v) {
    std::string out;
    ws::append_double(out, v);
    return out;
}

// Significant digits of a decimal text such as "-0.000123", "1.5e-7" or "50.0".
std::string significant_digits(std::string_view text) {
    // The exponent is cut off before digits are collected, so "1.5e-7" gives 15 and not 157. Zeros
    // are then stripped from both ends: "-0.000123" becomes 123 and "50.0" becomes 5. Two texts of
    // one value therefore compare equal whichever notation they use.
    std::string digits;
    for (const char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

// The rows fix where the notation changes: 1e-05 and 1e15 are written out, while 1e-6 and 1e16
// take an exponent and then need no ".0". The sign of -0.0 is kept.
TEST(WsApiJson, FloatsAreShortestWithAFractionalPart) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {50.0, "50.0"},
        {-6.0, "-6.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-160.0, "-160.0"},
        {100.0, "100.0"},
        {100000.0, "100000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {33.3 / 100.0, "0.33299999999999996"},
        {0.01 * std::pow(10.0, 0.5), "0.0316227766016838"},
        {std::pow(10.0, 0.5), "3.1622776601683795"},
        {1e-05, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {-1.7976931348623157e308, "-1.7976931348623157e308"},
        {12.34, "12.34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(float_text(c.value), c.text);
    }
    // JSON has no number for infinity or NaN, so both are written as null.
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(float_text(std::nan("")), "null");
}

// Round trip and digit count against the standard library's shortest form, across the whole double range,
// and a record of where nlohmann's own printer gives more digits (why this writer exists).
TEST(WsApiJson, FloatWriterRoundTripsWithTheFewestDigits) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240917);
    std::uniform_real_distribution<double> level(-200.0, 200.0);
    int nlohmann_longer = 0;
    for (int i = 0; i < 200000; ++i) {
        double v = 0.0;
        if (i % 2 == 0) {
            v = level(rng);
        } else {
            // Raw bits reach tiny and huge values far outside the range of levels. Infinities and
            // NaN are skipped because they print as null and cannot be read back.
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        const std::string ours = float_text(v);
        const double back = std::strtod(ours.c_str(), nullptr);
        // Bytes are compared because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << ours;
        char buf[64];
        // Without a precision, to_chars gives the shortest digits that read back to v. It writes
        // no terminator, so r.ptr marks the end.
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        ASSERT_EQ(significant_digits(ours), significant_digits(std::string_view(buf, r.ptr))) << ours;
        if (significant_digits(json(v).dump()).size() > significant_digits(ours).size()) ++nlohmann_longer;
    }
    RecordProperty("nlohmann_longer", nlohmann_longer);
}

TEST(WsApiJson, CompactTextKeepsKeyOrderAndEscapes) {
    // json sorts its keys and ordered_json keeps them as inserted; the writer has to follow the
    // order of the container it is given.
    json sorted = json::parse(R"({"b":[1,-2,2.5,true,null],"a":{"y":"x","x":{}},"c":[]})");
    EXPECT_EQ(ws::dump_compact(sorted), R"({"a":{"x":{},"y":"x"},"b":[1,-2,2.5,true,null],"c":[]})");

    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    ordered["success"] = true;
    ordered["method"] = "get";
    EXPECT_EQ(ws::dump_compact(ordered), R"({"success":true,"method":"get"})");

    EXPECT_EQ(ws::dump_compact(json("q\"\\/\b\f\n\r\t\x01\x1f\x7f é")),
              "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
    // A byte that is not UTF-8 becomes U+FFFD, three bytes long. The literals are split because b
    // is a hex digit and would be read into the escape before it.
    EXPECT_EQ(ws::dump_compact(json(std::string("a\xff"
                                                "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(ws::dump_compact(json(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(ws::dump_compact(json(-9223372036854775807ll - 1)), "-9223372036854775808");
}

TEST(WsApiJson, ParseRefusesTextsThatAreNotJsonOrNestTooDeep) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(ws::parse_limited(nested(128, '[', ']'), 128));
    EXPECT_FALSE(ws::parse_limited(nested(129, '[', ']'), 128));
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += R"({"a":)";
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(ws::parse_limited(objects, 128));
    // A depth far past the limit must end in a plain refusal too, not in an exhausted stack.
    EXPECT_FALSE(ws::parse_limited(nested(500000, '[', ']'), 128));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(
        ws::parse_limited("[\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"]", 128));

    // Besides broken syntax, this refuses a number too large for a double, a string that is not
    // UTF-8 and a second value after the first.
    for (const char* bad : {"", "hello", "{\"a\":", "[1,]", "1e400", "\"\xff\"", "{} {}", "nul"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ws::parse_limited(bad, 128));
    }
    EXPECT_EQ(*ws::parse_limited(" {\"a\":[1]} ", 128), json::parse(R"({"a":[1]})"));
}

TEST(WsApiJson, StrictEqualTellsNumberKindsApart) {
    const struct {
        json a, b;
        bool equal;
    } cases[] = {
        {json(50), json(50.0), false},
        {json(50u), json(50), true},  // one non-negative integer, however it was built
        {json(-1), json(-1.0), false},
        {json(0.0), json(-0.0), true},
        {json(-6.0), json(-6.0), true},
        {json(nullptr), json(nullptr), true},
        {json(nullptr), json(false), false},
        {json("a"), json("a"), true},
        {json::parse(R"({"x":[1,2.0]})"), json::parse(R"({"x":[1,2.0]})"), true},
        {json::parse(R"({"x":[1,2.0]})"), json::parse(R"({"x":[1,2]})"), false},
        {json::parse(R"({"x":1})"), json::parse(R"({"x":1,"y":1})"), false},
        {json::parse(R"({"x":1})"), json::parse(R"({"y":1})"), false},
        {json::array(), json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        // Both directions are checked, since a comparison that only walks the keys of its first
        // argument would take {"x":1} as equal to {"x":1,"y":1}.
        EXPECT_EQ(ws::strict_equal(c.a, c.b), c.equal);
        EXPECT_EQ(ws::strict_equal(c.b, c.a), c.equal);
    }
}
