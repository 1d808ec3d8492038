// The zone operations behind the commands: card operations with their refresh, group joins through the zone
// cache, discovery and added zones, browsing the index, cover art; and the JSON the host writes from them.
#include "pellax_players/operations.hpp"

#include <gtest/gtest.h>

#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"
#include "players_support.hpp"

namespace pellax_players::test {
namespace {

using pellax_testing::Answer;
using pellax_testing::LogCapture;
using pellax_testing::SpeakerSim;
using pellax_testing::SsdpResponder;
namespace discovery = pellax_sonos::discovery;

// Keeps the order in which the speaker received the calls. Requests without a SOAP action, such as
// cover art fetches, are left out.
std::vector<std::string> soap_actions(const pellax_testing::Speaker& s) {
    std::vector<std::string> out;
    for (auto& r : s.requests())
        if (!r.action.empty()) out.push_back(r.action);
    return out;
}

// The list is copied into a local first, because the begin and end iterators must come from the
// same vector.
bool sent(const pellax_testing::Speaker& s, std::string_view action) {
    auto all = soap_actions(s);
    return std::find(all.begin(), all.end(), action) != all.end();
}

// Counts over all simulated speakers, not just one. The comparison adds 1 for a path such as
// "/getaa?u=x" and 0 for any other.
std::size_t art_requests(const SpeakerSim& sim) {
    std::size_t n = 0;
    for (auto& r : sim.requests()) n += r.path.starts_with("/getaa");
    return n;
}

// Two simulated speakers in one household, a search responder on loopback and a zone control wired
// to both. No card is registered here, so a test that wants polling or a discovery seed has to
// call set_players itself.
class OperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a = sim.add({.room_name = "Studio A"});
        b = sim.add({.room_name = "Studio B"});
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // a and b without checking them.
        ASSERT_TRUE(a && b && responder.ok());
        // Discovery is confined to loopback and aimed at the responder's own port, so a search
        // ends up in responder.received() and the real network plays no part.
        env.interfaces = [] { return std::vector<std::string>{"127.0.0.1"}; };
        env.target_host = "127.0.0.1";
        env.target_port = responder.port();
        // Three favorites, two playlists and four tracks in a playlist: the counts that the browse
        // test expects back.
        pellax_testing::set_library(sim, pellax_testing::make_library(3, 2, 4));
    }
    LogCapture log{"pellax_players"};
    SpeakerSim sim;
    pellax_testing::Speaker* a = nullptr;
    pellax_testing::Speaker* b = nullptr;
    SsdpResponder responder;
    discovery::SsdpEnv env;
    pellax_sonos::library::Library library;
    RecordingSink rec;
    // Holds pointers to env and library, so it must stay declared after them. Being last it is
    // also destroyed first, while the log, the speakers and the sink still exist.
    ZoneControl zc{{.ssdp = &env, .library = &library}};
};

// The cards are registered with a null sink while the operations get rec's sink. Every report in
// rec therefore comes from a refresh that an operation asked for, which is what makes the exact
// counts at the end possible.
TEST_F(OperationsTest, CardOperationsAnswerAndRefreshOnlyWhenTheSpeakerTookThem) {
    struct Op {
        const char* name;
        const char* action;  // what reaches the speaker
        std::function<bool(ZoneControl&, const Sink&, const std::string& id)> run;
    };
    // The action name serves twice: it selects the request that Studio B refuses, and it is what
    // both speakers must have received.
    const std::vector<Op> ops = {
        {"volume", "SetVolume", [](auto& z, auto& s, auto& id) { return z.set_volume(s, id, 250); }},
        {"mute", "SetMute", [](auto& z, auto& s, auto& id) { return z.set_mute(s, id, true); }},
        {"seek", "Seek", [](auto& z, auto& s, auto& id) { return z.seek(s, id, -1); }},
        {"transport", "Pause", [](auto& z, auto& s, auto& id) { return z.transport(s, id, "pause"); }},
        {"leave", "BecomeCoordinatorOfStandaloneGroup",
         [](auto& z, auto& s, auto& id) { return z.leave_group(s, id); }},
        {"play", "Play",
         [](auto& z, auto& s, auto& id) {
             return z.play_item(s, id, "x-file-cifs://nas/a.flac", "", 0, false, false);
         }},
    };
    pellax_testing::scenario::playing(*a);
    // Each case on a card of its own, so the refresh reports can be told apart.
    std::vector<PlayerCfg> cards = {{"nozone", "No zone", ""}};
    // Two cards per operation, one on the speaker that accepts and one on the speaker that
    // refuses. With six operations and the card without a zone that makes 13 cards.
    for (auto& op : ops) {
        cards.push_back({std::string("ok-") + op.name, op.name, a->address()});
        cards.push_back({std::string("refused-") + op.name, op.name, b->address()});
    }
    // Registered, but their own polls must not count: a registry of their own answers the look-ups.
    zc.players().set_players(nullptr, cards);
    std::this_thread::sleep_for(100ms);

    for (auto& op : ops) {
        SCOPED_TRACE(op.name);
        // Only this one action fails, and only on Studio B; its status queries are still answered.
        b->answer(op.action, Answer{.status = 500});
        a->clear_requests();
        b->clear_requests();
        // Neither an unregistered id nor a card without an address gives a speaker to talk to, so
        // both fail at the look-up.
        EXPECT_FALSE(op.run(zc, rec.sink(), "unknown"));
        EXPECT_FALSE(op.run(zc, rec.sink(), "nozone"));
        EXPECT_TRUE(op.run(zc, rec.sink(), std::string("ok-") + op.name));
        EXPECT_FALSE(op.run(zc, rec.sink(), std::string("refused-") + op.name));
        EXPECT_TRUE(sent(*a, op.action));
        // Shows that the false above came from the speaker's 500 and not from a failed look-up.
        EXPECT_TRUE(sent(*b, op.action));
    }
    EXPECT_EQ(a->state().volume, 100) << "250 is clamped";

    for (auto& op : ops) EXPECT_TRUE(rec.wait_count(std::string("ok-") + op.name, 1, 5s)) << op.name;
    // The wait above ends at the first report. This pause gives a surplus refresh, or one for a
    // refused operation, time to show up before the exact counts.
    std::this_thread::sleep_for(700ms);
    for (auto& op : ops) {
        EXPECT_EQ(rec.count_of(std::string("ok-") + op.name), 1u) << op.name;
        EXPECT_EQ(rec.count_of(std::string("refused-") + op.name), 0u) << op.name;
    }
    EXPECT_EQ(rec.count_of("unknown") + rec.count_of("nozone"), 0u);
}

TEST_F(OperationsTest, UnacceptedTransportWordSendsNothing) {
    zc.players().set_players(nullptr, {{"c", "Card", a->address()}});
    std::this_thread::sleep_for(100ms);
    a->clear_requests();
    // The words are matched exactly: neither a capital letter nor a trailing space is forgiven.
    EXPECT_FALSE(zc.transport(rec.sink(), "c", "Play"));
    EXPECT_FALSE(zc.transport(rec.sink(), "c", "play "));
    std::this_thread::sleep_for(100ms);
    // The card's poll thread may query the speaker in the meantime, so the request list need not
    // be empty. Polls only send actions that begin with "Get"; anything else would have come from
    // transport.
    for (auto& action : soap_actions(*a)) EXPECT_TRUE(action.starts_with("Get")) << action;
}

TEST_F(OperationsTest, GroupJoinLooksBothZonesUpInTheCache) {
    const ZoneInfo joining{"B", b->address(), b->uuid(), b->uuid()};
    const ZoneInfo leader{"A", a->address(), a->uuid(), a->uuid()};
    // Its leader is the joining zone itself, so a join to it would make Studio B follow itself.
    const ZoneInfo follows_joining{"F", "127.0.0.9", "F-UUID", b->uuid()};
    const ZoneInfo no_leader{"N", "127.0.0.9", "N-UUID", ""};
    zc.zone_cache().replace({joining, leader, follows_joining, no_leader});

    struct Case {
        const char* what;
        std::string uuid, target;
        bool result;
        bool sends;
        bool warns;
    };
    // The join goes to the target's leader. An unknown uuid on either side fails with a warning; a
    // leader that is the joining zone, or is empty, counts as success with nothing sent. The real
    // join stays last because the checks after the loop read its request.
    const std::vector<Case> cases = {
        {"unknown joining zone", "X", a->uuid(), false, false, true},
        {"unknown target", b->uuid(), "X", false, false, true},
        {"target follows the joining zone", b->uuid(), "F-UUID", true, false, false},
        {"target without a leader", b->uuid(), "N-UUID", true, false, false},
        {"join", b->uuid(), a->uuid(), true, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No card is registered in this test, so there are no polls and any request recorded from
        // here on belongs to the join.
        sim.clear_requests();
        // Warnings pile up over the cases, so each case compares against the count from before its
        // own call.
        auto warnings = log.warnings().size();
        EXPECT_EQ(zc.group_join(c.uuid, c.target), c.result);
        EXPECT_EQ(!sim.requests().empty(), c.sends);
        EXPECT_EQ(log.warnings().size() - warnings, c.warns ? 1u : 0u);
    }
    EXPECT_EQ(log.count("group join names a zone discovery has not reported"), 2u);
    auto r = b->requests().at(0);
    EXPECT_EQ(r.action, "SetAVTransportURI");
    EXPECT_NE(r.body.find("<CurrentURI>x-rincon:" + a->uuid() + "</CurrentURI>"), std::string::npos);
    EXPECT_EQ(b->state().group_coordinator, a->uuid());

    b->answer("SetAVTransportURI", Answer{.status = 500});
    // Both zones lead themselves again in the cache, so the join has to send its request and the
    // 500 decides the result.
    zc.zone_cache().replace({joining, leader});
    EXPECT_FALSE(zc.group_join(b->uuid(), a->uuid()));
}

TEST_F(OperationsTest, QuickDiscoverySeedsFromARegisteredCard) {
    // The card without an address is passed over as a seed. Studio B alone is asked, yet both
    // zones come back, since one speaker reports the whole household.
    zc.players().set_players(nullptr, {{"empty", "E", ""}, {"c", "Card", b->address()}});
    auto zones = zc.discover_zones(false);
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0], (ZoneInfo{"Studio A", a->address(), a->uuid(), a->uuid()}));
    EXPECT_EQ(zones[1].name, "Studio B");
    EXPECT_TRUE(responder.received().empty()) << "no search when the seed answers";
    EXPECT_EQ(zc.zone_cache().zones(), zones);
    EXPECT_EQ(log.count("sonos: full SSDP sweep (no seed)"), 0u);
}

TEST_F(OperationsTest, DiscoveryWithoutSeedSweepsAndReplacesTheCache) {
    responder.set_answers({SsdpResponder::answer_for(*a)});
    // This zone must be gone afterwards: discovery replaces the cache, whereas add_zone merges
    // into it.
    zc.zone_cache().replace({{"Old", "127.0.0.9", "OLD", "OLD"}});
    auto zones = zc.discover_zones(false);
    EXPECT_EQ(zones.size(), 2u);
    EXPECT_EQ(log.count("sonos: full SSDP sweep (no seed)"), 1u);
    ASSERT_EQ(responder.received().size(), 1u);
    EXPECT_EQ(responder.received()[0].bytes, discovery::M_SEARCH);
    EXPECT_EQ(zc.zone_cache().zones(), zones);

    // Deep sweeps even with a seed; finding nothing empties the cache, and joins then fail.
    zc.players().set_players(nullptr, {{"c", "Card", a->address()}});
    responder.set_answers({});
    // The registered card could still supply the zones when the search finds nothing, so it is
    // made to fail as well.
    a->answer("GetZoneGroupState", Answer{.status = 500});
    EXPECT_TRUE(zc.discover_zones(true).empty());
    EXPECT_EQ(log.count("sonos: full SSDP sweep (no seed)"), 2u);
    EXPECT_TRUE(zc.zone_cache().zones().empty());
    EXPECT_FALSE(zc.group_join(b->uuid(), a->uuid()));
}

TEST_F(OperationsTest, AddZoneMergesIntoTheCacheInByteOrder) {
    // Same uuid as Studio A under another name and address. The merge goes by uuid, so the fresh
    // entry takes its place instead of standing beside it.
    const ZoneInfo stale_a{"Old name", "127.0.0.9", a->uuid(), a->uuid()};
    const ZoneInfo kitchen{"Kitchen", "127.0.0.7", "K", "K"};
    const ZoneInfo bath{"bath", "127.0.0.8", "L", "L"};
    zc.zone_cache().replace({bath, stale_a, kitchen});

    const std::string spaced = "  " + a->address() + "\t ";
    auto zones = zc.add_zone(spaced);
    // Names sort by byte value, so capitals come before small letters: K (0x4B), S (0x53), then b
    // (0x62). That puts "bath" last.
    const std::vector<ZoneInfo> expected = {kitchen,
                                            {"Studio A", a->address(), a->uuid(), a->uuid()},
                                            {"Studio B", b->address(), b->uuid(), b->uuid()},
                                            bath};
    EXPECT_EQ(zones, expected);
    EXPECT_EQ(zc.zone_cache().zones(), expected);
    // The address is trimmed for the request, but the log line repeats the text as it was typed.
    EXPECT_EQ(log.count("sonos: 2 zone(s) reported by " + spaced), 1u);
    EXPECT_EQ(a->requests().back().action, "GetZoneGroupState");

    a->set_online(false);
    EXPECT_TRUE(zc.add_zone(a->address()).empty());
    EXPECT_EQ(log.count("sonos: no zone answered at " + a->address()), 1u);
    EXPECT_EQ(zc.zone_cache().zones(), expected) << "left as it was";
}

TEST_F(OperationsTest, BrowseAnswersFromTheIndex) {
    zc.players().set_players(nullptr, {{"c", "Card", a->address()}, {"nozone", "N", ""}});
    struct Case {
        const char* kind;
        const char* arg;
        bool ok;
        std::size_t items;
    };
    // An unknown playlist is a valid question with an empty answer, so ok stays true. A search
    // that is blank after trimming and a kind that is not matched exactly give ok false.
    const std::vector<Case> cases = {
        {"favorites", "ignored", true, 3},
        {"playlists", "", true, 2},
        {"playlist", "SQ:2", true, 4},
        {"playlist", " SQ:2", true, 0},  // the id is not trimmed
        {"playlist", "SQ:99", true, 0},
        {"search", "  track 1. ", true, 4},
        {"search", " \t ", false, 0},
        {"Favorites", "", false, 0},
        {"", "", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " '" + c.arg + "'");
        auto r = zc.browse("c", c.kind, c.arg, false);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.items.size(), c.items);
    }
    EXPECT_EQ(zc.browse("nozone", "favorites", "", false), BrowseResult{});
    EXPECT_EQ(zc.browse("unknown", "favorites", "", false), BrowseResult{});

    // No index, and a zone that does not answer (nor ever told its uuid): ok false.
    auto* silent = sim.add();
    ASSERT_NE(silent, nullptr);
    // Taken offline before the card is registered, so no poll can learn its uuid first.
    silent->set_online(false);
    // A library of its own, since the fixture's one has already served the browses above.
    pellax_sonos::library::Library empty;
    ZoneControl other{{.ssdp = &env, .library = &empty}};
    other.players().set_players(nullptr, {{"c", "Card", silent->address()}});
    EXPECT_EQ(other.browse("c", "favorites", "", false), BrowseResult{});
}

TEST_F(OperationsTest, ArtworkOfACard) {
    zc.players().set_players(nullptr, {{"c", "Card", a->address()}});
    EXPECT_EQ(zc.artwork("unknown", "/getaa?u=x"), "");
    EXPECT_EQ(zc.artwork("c", ""), "");
    EXPECT_EQ(art_requests(sim), 0u);
    auto url = zc.artwork("c", "x-file-cifs://nas/a.flac");
    EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << url;
    // The key as it travels in the query: ":" becomes %3A and "/" becomes %2F, while "-" and "."
    // stay. The same key worked a moment ago, so the empty result also shows that the earlier
    // image is not reused.
    a->answer("/getaa?u=x-file-cifs%3A%2F%2Fnas%2Fa.flac", Answer{.status = 404});
    EXPECT_EQ(zc.artwork("c", "x-file-cifs://nas/a.flac"), "");
}

TEST(ResultJsonTest, KeysInWireOrder) {
    pellax_sonos::didl::BrowseItem item{"SQ:1", "T", "A", "B", "object.container", "/a", "u", 5, "m", true};
    // Compared as text, not as parsed JSON, so that a changed key order fails too.
    EXPECT_EQ(
        browse_result_json({true, {item}}).dump(),
        R"({"ok":true,"items":[{"id":"SQ:1","title":"T","artist":"A","album":"B","upnpClass":"object.container",)"
        R"("albumArtUri":"/a","uri":"u","durationMs":5,"metadata":"m","isContainer":true}]})");
    EXPECT_EQ(browse_result_json({}).dump(), R"({"ok":false,"items":[]})");
    // The byte FF is never valid in UTF-8. It comes out as the replacement character U+FFFD, bytes
    // EF BF BD, so a badly encoded zone name does not stop the dump.
    EXPECT_EQ(discover_result_json({{"K\xff", "10.0.0.2", "U", "C"}}).dump(),
              "{\"zones\":[{\"name\":\"K\xef\xbf\xbd\",\"ip\":\"10.0.0.2\",\"uuid\":\"U\",\"coordinator\":"
              "\"C\"}]}");
    EXPECT_EQ(discover_result_json({}).dump(), R"({"zones":[]})");
}

}  // namespace
}  // namespace pellax_players::test
