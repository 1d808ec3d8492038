// Strict argument reading: what each width and type admits, and which key a rejection names.
#include <gtest/gtest.h>

#include "shell/args.hpp"

namespace args = pellax_shell::args;
using nlohmann::json;

namespace {

enum class Kind { text, boolean, opt_boolean, i32, i64, u32, u16 };

// One row of the table below. A rejected row leaves read_back null, and the test parses that field
// only when the row is accepted.
struct Case {
    Kind kind;
    const char* value;  // JSON text of the value under key "k"; nullptr: the key is absent
    bool accepted;
    const char* read_back;  // JSON text of the value read, when accepted
};

// Calls the reader method that matches the kind and turns its optional into JSON, so one table can
// cover differing result types. A rejection becomes JSON null; no accepted row reads back as null,
// so the two cannot be confused.
json read(Kind kind, args::Reader& r) {
    switch (kind) {
    case Kind::text: {
        auto v = r.text("k");
        return v ? json(*v) : json();
    }
    case Kind::boolean: {
        auto v = r.boolean("k");
        return v ? json(*v) : json();
    }
    case Kind::opt_boolean: {
        auto v = r.optional_boolean("k", false);
        return v ? json(*v) : json();
    }
    case Kind::i32: {
        auto v = r.i32("k");
        return v ? json(*v) : json();
    }
    case Kind::i64: {
        auto v = r.i64("k");
        return v ? json(*v) : json();
    }
    case Kind::u32: {
        auto v = r.u32("k");
        return v ? json(*v) : json();
    }
    case Kind::u16: {
        auto v = r.u16("k");
        return v ? json(*v) : json();
    }
    }
    // Reached only with a value outside the enumerators, since each case above returns.
    return {};
}

TEST(Args, EachWidthAndTypeAdmitsOnlyWhatFitsWithoutConversion) {
    // The integer rows sit on both sides of each limit: 65535 fits u16 and 65536 does not. A
    // number written with a fraction or exponent is refused even when its value is whole, as with
    // 50.0 and 5e1, because the JSON parser stores it as floating point. 18446744073709551616
    // exceeds 64 bits and is stored that way too. Only opt_boolean takes null or an absent key,
    // and both give the default, false.
    const Case cases[] = {
        {Kind::i32, "50", true, "50"},
        {Kind::i32, "-5", true, "-5"},
        {Kind::i32, "150", true, "150"},
        {Kind::i32, "2147483647", true, "2147483647"},
        {Kind::i32, "-2147483648", true, "-2147483648"},
        {Kind::i32, "-0", true, "0"},
        {Kind::i32, "50.5", false, nullptr},
        {Kind::i32, "50.0", false, nullptr},
        {Kind::i32, "5e1", false, nullptr},
        {Kind::i32, "1E2", false, nullptr},
        {Kind::i32, "\"50\"", false, nullptr},
        {Kind::i32, "true", false, nullptr},
        {Kind::i32, "null", false, nullptr},
        {Kind::i32, "2147483648", false, nullptr},
        {Kind::i32, "-2147483649", false, nullptr},
        {Kind::i64, "-1000", true, "-1000"},
        {Kind::i64, "9223372036854775807", true, "9223372036854775807"},
        {Kind::i64, "-9223372036854775808", true, "-9223372036854775808"},
        {Kind::i64, "9223372036854775808", false, nullptr},
        {Kind::i64, "18446744073709551616", false, nullptr},
        {Kind::i64, "1.5", false, nullptr},
        {Kind::u32, "0", true, "0"},
        {Kind::u32, "4294967295", true, "4294967295"},
        {Kind::u32, "-1", false, nullptr},
        {Kind::u32, "4294967296", false, nullptr},
        {Kind::u32, "2.0", false, nullptr},
        {Kind::u32, "\"3\"", false, nullptr},
        {Kind::u16, "65535", true, "65535"},
        {Kind::u16, "65536", false, nullptr},
        {Kind::u16, "9300.0", false, nullptr},
        {Kind::boolean, "true", true, "true"},
        {Kind::boolean, "false", true, "false"},
        {Kind::boolean, "0", false, nullptr},
        {Kind::boolean, "\"true\"", false, nullptr},
        {Kind::boolean, "null", false, nullptr},
        {Kind::boolean, nullptr, false, nullptr},
        {Kind::opt_boolean, nullptr, true, "false"},
        {Kind::opt_boolean, "null", true, "false"},
        {Kind::opt_boolean, "true", true, "true"},
        {Kind::opt_boolean, "1", false, nullptr},
        {Kind::opt_boolean, "{}", false, nullptr},
        {Kind::text, "\"\"", true, "\"\""},
        {Kind::text, "\" 10.0.0.1 \"", true, "\" 10.0.0.1 \""},
        {Kind::text, "\"a\\u0000b\"", true, "\"a\\u0000b\""},
        {Kind::text, "\"Zürich\"", true, "\"Zürich\""},
        {Kind::text, "null", false, nullptr},
        {Kind::text, "5", false, nullptr},
        {Kind::text, "[\"x\"]", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value ") + (c.value ? c.value : "(absent)") + " kind " +
                     std::to_string(static_cast<int>(c.kind)));
        // A null value pointer means no key at all, which is a different case from the text
        // "null", a key that holds JSON null.
        const json a = c.value ? json{{"k", json::parse(c.value)}} : json::object();
        args::Reader r("cmd", a);
        // The read has to come before the checks, since ok() and error() report on what has been
        // read so far.
        const json got = read(c.kind, r);
        EXPECT_EQ(r.ok(), c.accepted) << r.error();
        if (c.accepted)
            EXPECT_EQ(got, json::parse(c.read_back));
        else
            EXPECT_EQ(r.error().rfind("invalid args `k` for command `cmd`: ", 0), 0u) << r.error();
    }
}

// Both keys are read in every row, id first, even after id has failed. A later failure must not
// replace the first error: with id 5 and volume "x" both are wrong, yet the message names id.
TEST(Args, TheFirstFailingKeyInReadingOrderDecides) {
    struct Order {
        const char* args;
        const char* names_key;
    };
    // The second row has a bad volume but still names id, which is missing and read earlier. The
    // last row shows that key names are case-sensitive: "ID" does not stand in for "id".
    const Order cases[] = {
        {"{}", "id"},
        {R"({"volume": 50.5})", "id"},
        {R"({"id": 5, "volume": "x"})", "id"},
        {R"({"id": "a"})", "volume"},
        {R"({"ID": "a", "volume": 5})", "id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const json a = json::parse(c.args);
        args::Reader r("sonos_set_volume", a);
        r.text("id");
        r.i32("volume");
        EXPECT_FALSE(r.ok());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the wording after the colon is left open.
        EXPECT_EQ(r.error().rfind(std::string("invalid args `") + c.names_key + "` for command `sonos_set_volume`: ", 0),
                  0u)
            << r.error();
    }
}

// The full messages are compared here, unlike the prefix checks above, so changing the wording of
// either one breaks this test.
TEST(Args, AMissingKeyAndANullAreDescribedDifferently) {
    const json empty = json::object();
    args::Reader missing("open_url", empty);
    missing.text("url");
    EXPECT_EQ(missing.error(),
              "invalid args `url` for command `open_url`: command open_url missing required key url");

    const json with_null = {{"url", nullptr}};
    args::Reader null_value("open_url", with_null);
    null_value.text("url");
    EXPECT_EQ(null_value.error(), "invalid args `url` for command `open_url`: invalid type: null, expected a string");
}

// Unknown keys do not affect ok(), so a caller may send more than a command reads.
TEST(Args, ExtraKeysAreIgnoredAndANonObjectReadsAsEmpty) {
    const json a = json::parse(R"({"id":"a","volume":50,"extra":[1]})");
    args::Reader r("sonos_set_volume", a);
    EXPECT_EQ(r.text("id"), "a");
    EXPECT_EQ(r.i32("volume"), 50);
    EXPECT_TRUE(r.ok());

    // The array does hold a string, but it has no keys, so the lookup reports url as missing and
    // not as a wrong type.
    const json list = json::array({"http://x"});
    args::Reader from_array("probe_url", list);
    from_array.text("url");
    EXPECT_NE(from_array.error().find("missing required key url"), std::string::npos);
}

// Presence is the sole condition for any(): a null under the key is a value and leaves the reader
// ok, whereas text() rejects the same null.
TEST(Args, AnyValueIsAcceptedOnlyWhenPresent) {
    const json with_null = {{"settings", nullptr}};
    args::Reader r("save_settings", with_null);
    EXPECT_EQ(r.any("settings"), json());
    EXPECT_TRUE(r.ok());
    const json empty = json::object();
    args::Reader absent("save_settings", empty);
    // has_value() tells the cases apart: an absent key gives an empty optional, while a null gives
    // an optional that holds JSON null.
    EXPECT_FALSE(absent.any("settings").has_value());
    EXPECT_NE(absent.error().find("missing required key settings"), std::string::npos);
}

}  // namespace
