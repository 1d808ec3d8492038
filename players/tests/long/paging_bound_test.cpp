// A speaker that never stops sending full pages: the reading of one list ends at its bound, with a warning,
// and the whole index at its own. (Here for its label: a thousand Browse pages are too slow for the sanitizer
// runs.)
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

// 100,000 playlists of endless tracks: the index as a whole stops at its bound, and the playlists beyond it
// are not asked for their tracks at all.
TEST(PagingBoundTest, EndlessPlaylistsStopAtTheIndexBound) {
    pellax_testing::SpeakerSim sim;
    auto lib = pellax_testing::make_library(0, 0, 0);
    lib.endless_playlists = true;
    lib.total = pellax_testing::TotalMatches::Zero;
    pellax_testing::set_library(sim, lib);
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    Library library;
    auto index = library.my_sonos_index(s->address(), false);
    ASSERT_NE(index, nullptr);
    std::size_t rows = index->favorites.size() + index->playlists.size();
    for (const auto& [id, tracks] : index->tracks) rows += tracks.size();
    EXPECT_EQ(rows, INDEX_MAX_ROWS);
    EXPECT_EQ(index->playlists.size(), BROWSE_MAX_ROWS);
    EXPECT_EQ(index->tracks.at("SQ:E0").size(), INDEX_MAX_ROWS - BROWSE_MAX_ROWS);
    EXPECT_TRUE(index->tracks.at("SQ:E1").empty());
    // FV:2 once, then a thousand pages of SQ: and a thousand of SQ:E0.
    EXPECT_EQ(s->requests().size(), 1 + 2 * BROWSE_MAX_ROWS / BROWSE_PAGE);
}

}  // namespace
}  // namespace pellax_sonos::library
