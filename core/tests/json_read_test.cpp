// The record reader's shapes that the control API's snapshot does not use (an array that may leave out its
// last fields, fields an object may leave out) and the type error's words for every kind of value.
#include "pellax_core/json_read.hpp"

#include <gtest/gtest.h>

namespace jr = pellax_core::json_read;
using nlohmann::json;

namespace {

struct Mode {
    std::string name;
    bool loud = false;
    bool fast = false;
};

// "Mode": a required text, then two flags an object and an array may both leave out.
std::string read_mode(const json& v, Mode& m) {
    static const std::vector<std::string_view> fields{"name", "loud", "fast"};
    return jr::read_record(
        v, "Mode", fields, {true, false, false},
        [&](std::size_t i, const json& f) -> std::string {
            if (i == 0) {
                if (!f.is_string()) return jr::invalid_type(f, "a string");
                m.name = f.get<std::string>();
                return {};
            }
            if (!f.is_boolean()) return jr::invalid_type(f, "a boolean");
            (i == 1 ? m.loud : m.fast) = f.get<bool>();
            return {};
        },
        1);
}

}  // namespace

TEST(JsonRead, RecordWithFieldsThatMayBeLeftOut) {
    const struct {
        const char* text;
        const char* error;  // "" when it reads
        bool loud, fast;
    } cases[] = {
        {R"({"name":"a"})", "", false, false},
        {R"({"name":"a","fast":true,"other":1})", "", false, true},
        {R"(["a"])", "", false, false},
        {R"(["a",true])", "", true, false},
        {R"(["a",false,true])", "", false, true},
        {R"([])", "invalid length 0, expected struct Mode with 3 elements", false, false},
        {R"(["a",true,true,1])", "invalid length 4, expected fewer elements in array", false, false},
        {R"([5,true,true,1])", "invalid type: integer `5`, expected a string", false,
         false},  // a field before the length
        {R"({"loud":true})", "missing field `name`", false, false},
        {R"({"loud":1})", "invalid type: integer `1`, expected a boolean", false,
         false},  // a bad field before a missing one
        {R"({"name":"a","loud":2,"fast":1})", "invalid type: integer `1`, expected a boolean", false,
         false},  // in key order, not field order
        {R"("a")", "invalid type: string \"a\", expected struct Mode", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Mode m;
        EXPECT_EQ(read_mode(json::parse(c.text), m), c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(m.name, "a");
            EXPECT_EQ(m.loud, c.loud);
            EXPECT_EQ(m.fast, c.fast);
        }
    }
}

TEST(JsonRead, TypeErrorNamesWhatWasFound) {
    const std::pair<json, const char*> cases[] = {
        {json(nullptr), "null"},
        {json(false), "boolean `false`"},
        {json(-7), "integer `-7`"},
        {json(18446744073709551615u), "integer `18446744073709551615`"},
        {json(2.0), "floating point `2.0`"},
        {json(1e16), "floating point `1e16`"},
        {json::parse(R"("a\"b\u0001é")"), R"(string "a\"b\u0001é")"},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& [value, found] : cases) {
        EXPECT_EQ(jr::invalid_type(value, "u32"), std::string("invalid type: ") + found + ", expected u32");
    }
}
