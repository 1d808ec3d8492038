// The My Sonos index: paging, the seven-minute cache shared by every zone, one build at a time, builds that
// fail, and the search.
#include "pellax_sonos/library.hpp"

#include <gtest/gtest.h>

#include <future>

#include "pellax_sonos/status.hpp"
#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace pellax_sonos::library {
namespace {

using pellax_testing::Answer;
using pellax_testing::LogCapture;
using pellax_testing::TotalMatches;
using namespace std::chrono_literals;

std::string arg(const pellax_testing::Request& r, std::string_view name) {
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    auto b = r.body.find(open);
    auto e = r.body.find(close);
    if (b == std::string::npos || e == std::string::npos) return "<none>";
    return r.body.substr(b + open.size(), e - b - open.size());
}

// "ObjectID@StartingIndex+RequestedCount" of every Browse.
std::vector<std::string> browses(const pellax_testing::SpeakerSim& sim) {
    // Requests keep their order of arrival, so a comparison with this list checks order and number
    // together. Other actions, such as reading the device description, are left out and never
    // disturb the expected lists.
    std::vector<std::string> out;
    for (auto& r : sim.requests())
        if (r.action == "Browse")
            out.push_back(arg(r, "ObjectID") + "@" + arg(r, "StartingIndex") + "+" +
                          arg(r, "RequestedCount"));
    return out;
}

// A clock the test moves by hand.
struct FakeClock {
    // The function from now() holds its own reference to the counter, so a Library sees every
    // later advance() and may outlive the FakeClock it came from. The counter is atomic because a
    // Library can read it on several threads at once, as in ConcurrentViewsShareOneBuild.
    std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
    Library::Now now() const {
        return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
    }
    void advance(Clock::duration d) { *ticks += d.count(); }
};

// Speakers have empty lists until a test calls set_library. The clock stands still at 0 unless a
// test advances it, so an index does not expire through real time passing.
class LibraryTest : public ::testing::Test {
  protected:
    pellax_testing::Speaker& add() {
        auto* s = sim.add();
        EXPECT_NE(s, nullptr);
        return *s;
    }
    LogCapture log{"pellax_sonos::library"};
    pellax_testing::SpeakerSim sim;
    FakeClock clock;
};

TEST_F(LibraryTest, PagingStopsWhereTheSpeakerSays) {
    struct Case {
        const char* what;
        std::size_t rows;
        TotalMatches total;
        std::int32_t limit;
        std::vector<std::string> requests;
        std::size_t read;
    };
    // Pages hold 100 rows. Reading ends when a given total is reached, after a page that is
    // shorter than asked for, or at the limit. A total of zero, a non-number and an omitted one
    // all count as unknown: 200 rows then cost a third request that returns nothing, while a known
    // total of 100 is finished after one. A limit of 150 makes the second request ask for 50.
    const std::vector<Case> cases = {
        {"total given", 250, TotalMatches::Exact, 0, {"FV:2@0+100", "FV:2@100+100", "FV:2@200+100"}, 250},
        {"no total, short last page",
         237,
         TotalMatches::Zero,
         0,
         {"FV:2@0+100", "FV:2@100+100", "FV:2@200+100"},
         237},
        {"total not a number",
         237,
         TotalMatches::NotANumber,
         0,
         {"FV:2@0+100", "FV:2@100+100", "FV:2@200+100"},
         237},
        {"no total, exact pages, then empty",
         200,
         TotalMatches::Omitted,
         0,
         {"FV:2@0+100", "FV:2@100+100", "FV:2@200+100"},
         200},
        {"total exactly a page", 100, TotalMatches::Exact, 0, {"FV:2@0+100"}, 100},
        {"inflated total, short page ends it",
         150,
         TotalMatches::Inflated,
         0,
         {"FV:2@0+100", "FV:2@100+100"},
         150},
        {"empty", 0, TotalMatches::Exact, 0, {"FV:2@0+100"}, 0},
        {"limit within a page", 250, TotalMatches::Exact, 150, {"FV:2@0+100", "FV:2@100+50"}, 150},
    };
    // The simulator is shared by all cases, so the recorded requests are cleared at the end of
    // each pass; otherwise browses() would also return those of earlier cases.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lib = pellax_testing::make_library(c.rows, 0, 0);
        lib.total = c.total;
        pellax_testing::set_library(sim, lib);
        auto& s = add();
        // A limit of 0 means no limit.
        auto rows = cd_browse_all(s.address(), "FV:2", c.limit);
        EXPECT_EQ(rows.size(), c.read);
        EXPECT_EQ(browses(sim), c.requests);
        if (!rows.empty()) {
            // Titles are numbered from 1, so when the last title's number equals the count read,
            // no page was skipped or read twice.
            EXPECT_EQ(rows.back().title, "Favourite " + std::to_string(c.read));
        }
        sim.clear_requests();
    }
}

TEST_F(LibraryTest, AnUnansweredPageEndsTheList) {
    pellax_testing::set_library(sim, pellax_testing::make_library(250, 0, 0));
    auto& s = add();
    std::atomic<int> seen{0};
    // The observer switches the speaker to failing when the second Browse comes in. Of 250 rows
    // the first 100 are kept, the failed page is not asked again and the third is never requested.
    sim.set_request_observer([&](const pellax_testing::Request& r) {
        if (r.action == "Browse" && ++seen == 2) s.answer("Browse", Answer{.status = 500});
    });
    EXPECT_EQ(cd_browse_all(s.address(), "FV:2", 0).size(), 100u);
    EXPECT_EQ(browses(sim).size(), 2u);
    // The observer refers to local variables, while the simulator belongs to the fixture and lives
    // on after this function, so it has to be removed before they go out of scope.
    sim.set_request_observer(nullptr);
}

TEST_F(LibraryTest, OneIndexForEveryZoneWhileItIsFresh) {
    pellax_testing::set_library(sim, pellax_testing::make_library(3, 2, 150));
    auto& a = add();
    auto& b = add();
    Library library(clock.now());
    EXPECT_EQ(library.cached_index(), nullptr);

    auto index = library.my_sonos_index(a.address(), false);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->via, a.address());
    // Each playlist has 150 tracks and so needs two pages: one request for the favourites, one for
    // the playlists and 2 * 2 for the tracks make six. Favourites come first, then the playlists,
    // then the tracks of each playlist in turn.
    EXPECT_EQ(browses(sim), (std::vector<std::string>{"FV:2@0+100", "SQ:@0+100", "SQ:1@0+100", "SQ:1@100+100",
                                                      "SQ:2@0+100", "SQ:2@100+100"}));
    EXPECT_EQ(log.infos(), std::vector<std::string>{"sonos: My Sonos index built via " + a.address() +
                                                    " \u2014 3 favourite(s), 2 playlist(s), 300 track(s)"});
    EXPECT_EQ(index->favorites.size(), 3u);
    EXPECT_EQ(index->favorites[0].metadata.substr(0, 10), "<DIDL-Lite") << "the favourite's r:resMD";
    EXPECT_EQ(index->tracks.at("SQ:2").size(), 150u);

    sim.clear_requests();
    // One second short of INDEX_TTL the index still serves, for another speaker as well. The next
    // advance brings its age to exactly INDEX_TTL, which already counts as expired.
    clock.advance(INDEX_TTL - 1s);
    // Comparing the pointers proves that it is the very same index, not an equal one built again.
    EXPECT_EQ(library.my_sonos_index(b.address(), false), index) << "another zone, same index";
    EXPECT_EQ(library.index_favorites(b.address(), false)->size(), 3u);
    EXPECT_TRUE(browses(sim).empty());

    clock.advance(1s);
    EXPECT_EQ(library.cached_index(), nullptr);
    auto rebuilt = library.my_sonos_index(b.address(), false);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, index);
    EXPECT_EQ(rebuilt->via, b.address());
    EXPECT_EQ(browses(sim).size(), 6u);
    EXPECT_EQ(index->tracks.at("SQ:1").size(), 150u) << "a replaced index stays usable for its holder";

    sim.clear_requests();
    // With true the index is read anew even though the cached one is fresh, which costs all six
    // requests again.
    auto refreshed = library.my_sonos_index(a.address(), true);
    EXPECT_NE(refreshed, rebuilt);
    EXPECT_EQ(browses(sim).size(), 6u);
}

TEST_F(LibraryTest, AFailedRefreshKeepsTheOldIndex) {
    pellax_testing::set_library(sim, pellax_testing::make_library(2, 0, 0));
    auto& a = add();
    Library library(clock.now());
    auto index = library.my_sonos_index(a.address(), false);
    ASSERT_NE(index, nullptr);
    a.set_online(false);  // its uuid was never asked, so nothing says it is there
    // A failed forced refresh reports nullptr to its caller but leaves the cached index in place,
    // and the unforced call below still gets it.
    EXPECT_EQ(library.my_sonos_index(a.address(), true), nullptr);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"sonos: cannot build the My Sonos index \u2014 " +
                                                       a.address() + " did not answer"});
    EXPECT_EQ(library.my_sonos_index(a.address(), false), index);
    // The row functions answer nullopt when there is no index to read from, which callers can tell
    // apart from an index with an empty list.
    EXPECT_EQ(library.index_playlists(a.address(), true), std::nullopt);
    EXPECT_EQ(library.search_library(a.address(), "x", 0, true), std::nullopt);
    // The old index survives a failed refresh but not its own age: once INDEX_TTL has passed, the
    // unforced call has to build as well, and with the speaker offline that fails.
    clock.advance(INDEX_TTL);
    EXPECT_EQ(library.index_favorites(a.address(), false), std::nullopt);
}

TEST_F(LibraryTest, AnEmptyLibraryIsAnIndexWhenTheSpeakerIsThere) {
    auto& a = add();  // no library: FV:2 and SQ: are empty
    Library library(clock.now());
    // Two empty lists could mean an empty library or a speaker that never answered. The build
    // settles this by asking for the speaker's uuid, which is why the last recorded request is the
    // device description.
    auto index = library.my_sonos_index(a.address(), false);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->favorites.empty());
    EXPECT_EQ(log.infos(), std::vector<std::string>{"sonos: My Sonos index built via " + a.address() +
                                                    " \u2014 0 favourite(s), 0 playlist(s), 0 track(s)"});
    EXPECT_EQ(library.cached_index(), index);
    EXPECT_EQ(a.actions().back(), "/xml/device_description.xml");

    // Silent, but its uuid is known from before: the silence reads as an empty library.
    auto& b = add();
    // This call makes the speaker's uuid known while it is still online. Without it, the forced
    // build below would fail as in AFailedRefreshKeepsTheOldIndex.
    ASSERT_TRUE(device::device_udn(b.address()));
    b.set_online(false);
    auto silent = library.my_sonos_index(b.address(), true);
    ASSERT_NE(silent, nullptr);
    EXPECT_TRUE(silent->favorites.empty() && silent->playlists.empty());
}

TEST_F(LibraryTest, ConcurrentViewsShareOneBuild) {
    pellax_testing::set_library(sim, pellax_testing::make_library(5, 1, 3));
    auto& a = add();
    // The delay keeps the build running while the other views arrive. If each view built its own
    // index, there would be 8 * 3 = 24 Browse requests instead of 3.
    a.answer("Browse", Answer{.delay = 200ms});
    Library library(clock.now());
    // The tasks use library and a by reference. The futures from std::async wait for their tasks
    // when destroyed, and being declared last they go first, so no task outlives what it uses.
    std::vector<std::future<std::optional<std::vector<BrowseItem>>>> views;
    for (int i = 0; i < 8; ++i)
        views.push_back(
            std::async(std::launch::async, [&] { return library.index_favorites(a.address(), false); }));
    for (auto& v : views) {
        auto rows = v.get();
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 5u);
    }
    EXPECT_EQ(browses(sim), (std::vector<std::string>{"FV:2@0+100", "SQ:@0+100", "SQ:1@0+100"}));
}

// The bound covers the whole index, not each list: once a row does not fit, the build reads nothing more and
// keeps what fitted.
TEST_F(LibraryTest, TheWholeIndexIsBounded) {
    struct Case {
        const char* what;
        IndexBudget budget;
        std::vector<std::size_t> sizes;  // favourites, playlists, then the tracks of SQ:1 to SQ:4
        std::vector<std::string> requests;
    };
    // With 250 rows allowed, 3 favourites, 4 playlists and 150 tracks use 157, leaving 93 for
    // SQ:2. Its first page already overruns that, so its second page and the other two playlists
    // are never requested. With one byte allowed not even the first favourite fits, yet the result
    // is an empty index and not a failure.
    const Case cases[] = {
        {"250 rows",
         {.rows = 250},
         {3, 4, 150, 93, 0, 0},
         {"FV:2@0+100", "SQ:@0+100", "SQ:1@0+100", "SQ:1@100+100", "SQ:2@0+100"}},
        {"not a byte to spare", {.bytes = 1}, {0, 0, 0, 0, 0, 0}, {"FV:2@0+100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own simulator, so its requests and its cache start empty.
        pellax_testing::SpeakerSim household;
        pellax_testing::set_library(household, pellax_testing::make_library(3, 4, 150));
        auto* a = household.add();
        ASSERT_NE(a, nullptr);
        LogCapture warnings{"pellax_sonos::library"};
        Library library(clock.now(), c.budget);
        auto index = library.my_sonos_index(a->address(), false);
        ASSERT_NE(index, nullptr);
        std::vector<std::size_t> sizes{index->favorites.size(), index->playlists.size()};
        // A playlist the build never reached may have no entry at all, and at() would throw for
        // it, so a missing list counts as 0 here.
        for (const char* id : {"SQ:1", "SQ:2", "SQ:3", "SQ:4"})
            sizes.push_back(index->tracks.count(id) ? index->tracks.at(id).size() : 0);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(browses(household), c.requests);
        // The message names both limits, whichever of them was hit.
        EXPECT_EQ(
            warnings.warnings(),
            std::vector<std::string>{"sonos: the My Sonos library via " + a->address() + " is larger than " +
                                     std::to_string(c.budget.rows) + " rows or " +
                                     std::to_string(c.budget.bytes) + " bytes; the index holds what fitted"});
    }
}

// The whole build has one deadline: every Browse here takes a second of the build's clock, and none starts once
// the time is spent. What was read by then is the index.
TEST_F(LibraryTest, TheWholeBuildHasOneDeadline) {
    struct Case {
        const char* what;
        std::chrono::seconds time;
        std::vector<std::size_t> sizes;  // favourites, playlists, track lists stored
        std::vector<std::string> requests;
    };
    // With 3 s, requests start at 0, 1 and 2 s and the time is spent at 3 s, after 200 playlists.
    // Those still get their track lists, left empty, so 200 lists are stored without a single
    // track request. In the last case 1 request for favourites, 10 for playlists and 2 for tracks
    // use up the 13 s exactly.
    const Case cases[] = {
        {"spent within the playlists",
         3s,
         {3, 200, 200},
         {"FV:2@0+100", "SQ:@0+100", "SQ:@100+100"}},
        {"spent after the favourites", 1s, {3, 0, 0}, {"FV:2@0+100"}},
        {"room for the first two playlists",
         13s,
         {3, 1000, 1000},
         {"FV:2@0+100", "SQ:@0+100", "SQ:@100+100", "SQ:@200+100", "SQ:@300+100", "SQ:@400+100",
          "SQ:@500+100", "SQ:@600+100", "SQ:@700+100", "SQ:@800+100", "SQ:@900+100", "SQ:1@0+100",
          "SQ:2@0+100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pellax_testing::SpeakerSim household;
        pellax_testing::set_library(household, pellax_testing::make_library(3, 1000, 0));
        auto* a = household.add();
        ASSERT_NE(a, nullptr);
        FakeClock build_clock;
        // Time moves only when a Browse arrives, so the case runs without real waiting and the
        // number of requests within the deadline is exact.
        household.set_request_observer([&](const pellax_testing::Request& r) {
            if (r.action == "Browse") build_clock.advance(1s);
        });
        LogCapture warnings{"pellax_sonos::library"};
        Library library(build_clock.now(), IndexBudget{.time = c.time});
        auto index = library.my_sonos_index(a->address(), false);
        // The observer refers to build_clock, which is declared after the simulator and so
        // destroyed before it; clearing the observer keeps it from being called on a dead clock.
        household.set_request_observer(nullptr);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ((std::vector<std::size_t>{index->favorites.size(), index->playlists.size(),
                                            index->tracks.size()}),
                  c.sizes);
        EXPECT_EQ(browses(household), c.requests);
        EXPECT_EQ(warnings.warnings(),
                  std::vector<std::string>{"sonos: reading the My Sonos library via " + a->address() +
                                           " took longer than " + std::to_string(c.time.count()) +
                                           " s; the index holds what was read"});
        EXPECT_EQ(library.cached_index(), index) << "what was read serves until it expires";
    }
}

TEST_F(LibraryTest, PlaylistTracksByIdAndPlaylistsWithoutOne) {
    auto lib = pellax_testing::make_library(0, 3, 2);
    // A playlist without an id cannot be asked for its tracks, so no Browse is sent for it. The
    // third playlist repeats the id of the first, which is why SQ:1 appears twice in the requests.
    lib.playlists[1].id = "";
    lib.playlists[2].id = "SQ:1";  // read again; the later list is kept
    pellax_testing::set_library(sim, lib);
    auto& a = add();
    Library library(clock.now());
    // The list holds 2 tracks and not 4, so the second reading replaces the first instead of being
    // appended to it.
    EXPECT_EQ(library.playlist_tracks(a.address(), "SQ:1", false)->size(), 2u);
    // An unknown id gives an empty list rather than nullopt, because the index itself exists. All
    // three calls share one build, as the four requests below show.
    EXPECT_EQ(library.playlist_tracks(a.address(), "SQ:404", false), std::vector<BrowseItem>{});
    EXPECT_EQ(library.playlist_tracks(a.address(), "", false), std::vector<BrowseItem>{});
    EXPECT_EQ(browses(sim),
              (std::vector<std::string>{"FV:2@0+100", "SQ:@0+100", "SQ:1@0+100", "SQ:1@0+100"}));
}

BrowseItem row(std::string title, std::string artist = "") {
    BrowseItem r;
    // The id is copied before title is moved from; the other way round it could end up empty.
    r.id = title;
    r.title = std::move(title);
    r.artist = std::move(artist);
    return r;
}

std::vector<std::string> titles(const std::vector<BrowseItem>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.title);
    return out;
}

TEST(SearchTest, WalkOrderAndWhatMatches) {
    LibraryIndex index;
    index.favorites = {row("Beat It"), row("Calm", "beat makers"), row("HEARTBEAT")};
    auto beats = row("Beats");
    beats.id = "SQ:1";
    auto other = row("Other");
    other.id = "SQ:2";
    auto orphan = row("beat without tracks");
    orphan.id = "SQ:3";
    index.playlists = {beats, other, orphan};
    index.tracks["SQ:1"] = {row("Intro"), row("Offbeat")};
    index.tracks["SQ:2"] = {row("x", "BEAT crew"), row("y", "z")};
    // The walk goes through the favourites, then each playlist followed directly by its tracks.
    // "Calm" does not match, although its artist contains the word, because favourites are
    // compared by title, while track "x" is found through its artist. "Other" fails to match but
    // its tracks are still searched, and a playlist with no entry in tracks must not stop the
    // walk.
    EXPECT_EQ(
        titles(search_index(index, "beat", 50)),
        (std::vector<std::string>{"Beat It", "HEARTBEAT", "Beats", "Offbeat", "x", "beat without tracks"}));
    EXPECT_EQ(titles(search_index(index, "beat", 3)),
              (std::vector<std::string>{"Beat It", "HEARTBEAT", "Beats"}));
    // A limit of 0 returns everything: 3 favourites, 3 playlists and 4 tracks make 10.
    EXPECT_EQ(search_index(index, "", 0).size(), 10u) << "an empty query matches everything";
    EXPECT_TRUE(search_index(index, "nothing", 0).empty());
}

TEST(SearchTest, FullUnicodeCaseFolding) {
    LibraryIndex index;
    // The third literal is split because a hex escape takes in every hex digit that follows, and
    // the "e" would otherwise become part of it.
    index.favorites = {row("\xc3\x84RGER"), row("\xc4\xb0stanbul"),
                       row("Stra\xc3\x9f"
                           "e")};
    EXPECT_EQ(search_index(index, "\xc3\xa4rg", 0).size(), 1u);     // ÄRGER / ärg
    EXPECT_EQ(search_index(index, "i\xcc\x87stan", 0).size(), 1u);  // İ lowers to i + combining dot
    // Lower-casing turns the query into "strasse" but leaves the sharp s in the title as one
    // letter, so the two never meet.
    EXPECT_EQ(search_index(index, "STRASSE", 0).size(), 0u) << "lower-casing, not full case folding";
}

TEST_F(LibraryTest, SearchThroughTheIndexStopsAtTheLimit) {
    auto lib = pellax_testing::make_library(60, 2, 30);
    pellax_testing::set_library(sim, lib);
    auto& a = add();
    Library library(clock.now());
    // All 60 favourites match in spite of the capitals. The limit cuts them at 50 in list order,
    // so the playlists are not reached.
    auto hits = library.search_library(a.address(), "FAVOURITE", 50, false);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 50u);
    EXPECT_EQ(hits->back().title, "Favourite 50");
    // Favourites are not matched by artist, so the hits come from the tracks alone. The artists
    // repeat every 7 tracks, and the next match would be track 31, beyond the 30 in each playlist.
    auto by_artist = library.search_library(a.address(), "artist 3", 0, false);
    EXPECT_EQ(by_artist->size(), 8u);  // tracks 3, 10, 17, 24 of both playlists
}

}  // namespace
}  // namespace pellax_sonos::library
