#include "pellax_core/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pellax_core::update::CURRENT_VERSION;
using pellax_core::update::version_key;

TEST(VersionKey, AcceptedFormsAndTheirKeys) {
    constexpr std::uint64_t K35_9_24 = 35 * 10000 + 9 * 100 + 24;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> key;
    };
    const Case cases[] = {
        {"35.0924", K35_9_24},
        {"35.9.24", K35_9_24},
        {"35.09.24", K35_9_24},
        {"  35.0924\t", K35_9_24},
        {"\xC2\xA0"
         "35.0924\r",
         K35_9_24},  // no-break space and a CR are white space too
        {"35.9.24\u3000\u2029", K35_9_24},
        {"+35.9.24", K35_9_24},
        {"35.+9.+24", K35_9_24},
        {"35.1001", 351001},
        {"0.0.0", 0},
        {"1.100.0", 20000},  // parts have no upper bound and run into the next place
        {"2.0.0", 20000},
        {"35.924", std::nullopt},
        {"35", std::nullopt},
        {"35.9.24.1", std::nullopt},
        {"35.09a4", std::nullopt},
        {"v35.9.24", std::nullopt},
        {"35.+924", std::nullopt},  // the four-digit form allows no sign
        {"35..24", std::nullopt},
        {"35.9.", std::nullopt},
        {"-35.9.24", std::nullopt},
        {"35 .9.24", std::nullopt},
        {"", std::nullopt},
        {"<html>", std::nullopt},
        // Beyond 64 bits: no key, rather than a wrapped one that would order wrongly.
        {"18446744073709551615.0.0", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"0.0.18446744073709551615", 18446744073709551615ull},
        {"1844674407370955.0.0", 18446744073709550000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(version_key(c.text), c.key);
    }
}

TEST(VersionKey, CurrentVersionHasAKeyEqualToTheContextVersion) {
    ASSERT_TRUE(version_key(CURRENT_VERSION).has_value());
    EXPECT_EQ(version_key(CURRENT_VERSION), version_key("35.9.24"));
    EXPECT_LT(*version_key(CURRENT_VERSION), *version_key("35.1001"));
    EXPECT_GT(*version_key(CURRENT_VERSION), *version_key("35.0923"));
}

}  // namespace
