#include "pellax_core/text.hpp"

#include <gtest/gtest.h>

namespace {

using pellax_core::text::base64_encode;
using pellax_core::text::is_utf8;
using pellax_core::text::utf8_lossy;

constexpr const char* FFFD = "\xEF\xBF\xBD";

std::string r(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += FFFD;
    return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii and multi-byte stay", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"latin-1 byte", "caf\xE9", "caf" + r(1)},
        {"lone continuation bytes",
         "a\x80\xBF"
         "b",
         "a" + r(2) + "b"},
        {"overlong two-byte", "\xC0\xAF", r(2)},
        {"overlong three-byte", "\xE0\x80\xAF", r(3)},
        {"surrogate", "\xED\xA0\x80", r(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
        {"F5 lead", "\xF5\x80", r(2)},
        {"truncated at end is one unit", "ok\xE2\x82", "ok" + r(1)},
        {"truncated four-byte before ascii",
         "\xF0\x9F\x8E"
         "x",
         r(1) + "x"},
        {"embedded NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_utf8(c.in), c.in == c.out);
    }
}

TEST(Base64, Rfc4648VectorsWithoutLineBreaks) {
    const std::pair<std::string, std::string> rfc4648[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xff\xfe\xfd", "//79"}};
    for (auto& [in, out] : rfc4648) EXPECT_EQ(base64_encode(in), out) << in;
    EXPECT_EQ(base64_encode(std::string(100'000, 'x')).find('\n'), std::string::npos);
}

}  // namespace
