// A speaker that never stops sending full pages: the reading of one list ends at its bound, with a warning.
// (Here for its label: a thousand Browse pages are too slow for the sanitizer runs.)
#include <gtest/gtest.h>

#include "pellax_sonos/library.hpp"
#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace pellax_sonos::library {
namespace {

TEST(PagingBoundTest, EndlessPagesStopAtTheBound) {
    pellax_testing::LogCapture log{"pellax_sonos::library"};
    pellax_testing::SpeakerSim sim;
    auto lib = pellax_testing::make_library(0, 0, 0);
    lib.endless_favorites = true;
    lib.total = pellax_testing::TotalMatches::Zero;
    pellax_testing::set_library(sim, lib);
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    auto rows = cd_browse_all(s->address(), "FV:2", 0);
    EXPECT_EQ(rows.size(), BROWSE_MAX_ROWS);
    EXPECT_EQ(s->requests().size(), BROWSE_MAX_ROWS / BROWSE_PAGE);
    EXPECT_EQ(s->requests().back().body.find("<StartingIndex>99900</StartingIndex>") != std::string::npos,
              true);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"sonos: " + s->address() +
                                       " listed more than 100000 rows under FV:2; reading stopped there"});
}

}  // namespace
}  // namespace pellax_sonos::library
