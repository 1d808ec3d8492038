// The zone status poll against simulated speakers: what each kind of zone reads as, and which requests a poll
// sends.
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "zone_support.hpp"

namespace pellax_sonos::device {
namespace {

using namespace test;
using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;
using pellax_testing::soap_answer_body;
using pellax_testing::Speaker;
using pellax_testing::Track;
namespace scenario = pellax_testing::scenario;

constexpr std::string_view AV_URN = "urn:schemas-upnp-org:service:AVTransport:1";

std::string esc(std::string_view s) {
    return pellax_testing::sim_xml_escape(s);
}

Answer position_answer(std::string_view duration, std::string_view rel_time, std::string_view track_uri,
                       std::string_view metadata) {
    return {.body = soap_answer_body(AV_URN, "GetPositionInfo",
                                     "<Track>1</Track><TrackDuration>" + esc(duration) +
                                         "</TrackDuration><TrackMetaData>" + esc(metadata) +
                                         "</TrackMetaData><TrackURI>" + esc(track_uri) +
                                         "</TrackURI><RelTime>" + esc(rel_time) + "</RelTime>")};
}

Answer media_answer(std::string_view current_uri, std::string_view metadata) {
    return {.body = soap_answer_body(AV_URN, "GetMediaInfo",
                                     "<NrTracks>1</NrTracks><CurrentURI>" + esc(current_uri) +
                                         "</CurrentURI>"
                                         "<CurrentURIMetaData>" +
                                         esc(metadata) + "</CurrentURIMetaData>")};
}

std::string station_didl(std::string_view upnp_class, std::string_view title, std::string_view art) {
    Track t;
    t.upnp_class = std::string(upnp_class);
    t.title = std::string(title);
    t.art_uri = std::string(art);
    t.uri = "x-sonosapi-stream:s1";
    t.duration.clear();
    return pellax_testing::track_didl(t);
}

std::size_t gets(const Speaker& s) {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.method == "GET";
    return n;
}

TEST_F(ZoneTest, EachKindOfZoneReadsAsItsStatus) {
    // Playing: the first poll also learns the uuid; later ones do not ask again.
    scenario::playing(*speaker);
    EXPECT_EQ(js(zone_status(ip)), js(sample_playing(*speaker)));
    EXPECT_EQ(speaker->actions(), FIRST_POLL);
    speaker->clear_requests();
    EXPECT_EQ(js(zone_status(ip)), js(sample_playing(*speaker)));
    EXPECT_EQ(speaker->actions(), LATER_POLL);

    auto& paused = add_speaker();
    scenario::paused(paused);
    EXPECT_EQ(js(zone_status(paused.address())), js(sample_playing(paused, "PAUSED_PLAYBACK")));

    auto& radio = add_speaker();
    scenario::radio(radio, "Radio Pellax", "Artist - Song");
    ZoneStatus station{true,
                       "PLAYING",
                       "Radio Pellax",
                       "Artist - Song",
                       "",
                       0,
                       132000,
                       25,
                       false,
                       "http://cdn.radio.example/logos/s24896.png",
                       "",
                       radio.uuid()};
    EXPECT_EQ(js(zone_status(radio.address())), js(station));

    // A follower reports its leader's transport and track, its own volume, and the leader as coordinator.
    auto& follower = add_speaker();
    follower.update([](auto& s) {
        s.volume = 61;
        s.muted = true;
    });
    scenario::follow(follower, *speaker);
    ZoneStatus following = sample_playing(follower);
    following.volume = 61;
    following.muted = true;
    following.coordinatorUuid = speaker->uuid();
    EXPECT_EQ(js(zone_status(follower.address())), js(following));

    auto& idle = add_speaker();
    ZoneStatus stopped{true, "STOPPED", "", "", "", 0, 0, 25, false, "", "", idle.uuid()};
    EXPECT_EQ(js(zone_status(idle.address())), js(stopped));

    // Unreachable: two refused connections, then offline with nothing else tried.
    auto& gone = add_speaker();
    ASSERT_TRUE(gone.set_online(false));
    EXPECT_EQ(js(zone_status(gone.address())), js(offline()));

    // No address (or one that is not an address): offline without any request.
    sim.clear_requests();
    for (std::string_view nothing : {"", "bad address", "127.0.0.1:1400/"})
        EXPECT_EQ(js(zone_status(nothing)), js(offline()));
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ZoneTest, AnUnansweredQueryLeavesOnlyItsOwnFieldsNeutral) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, Answer>> answers;
        std::function<void(ZoneStatus&)> expect;  // applied to the normal playing status
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"only GetTransportInfo answered",
         {{"GetPositionInfo", {.status = 500}}},
         [](ZoneStatus& s) {
             s.title = s.artist = s.album = s.artKey = "";
             s.durationMs = s.positionMs = 0;
         },
         FIRST_POLL},
        {"only GetPositionInfo answered",
         {{"GetTransportInfo", {.status = 500}}},
         [](ZoneStatus& s) { s.state = ""; },
         FIRST_POLL},
        {"neither answered",
         {{"GetTransportInfo", {.status = 500}}, {"GetPositionInfo", {.status = 503}}},
         [](ZoneStatus& s) { s = offline(); },
         {"GetTransportInfo", "GetPositionInfo"}},
        {"GetVolume refused",
         {{"GetVolume", {.status = 500}}},
         [](ZoneStatus& s) { s.volume = -1; },
         FIRST_POLL},
        {"GetMute refused",
         {{"GetMute", {.status = 500}}},
         [](ZoneStatus& s) { s.muted = false; },
         FIRST_POLL},
        {"description missing",
         {{"/xml/device_description.xml", {.status = 404}}},
         [](ZoneStatus& s) { s.uuid = ""; },
         FIRST_POLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& s = add_speaker();
        scenario::playing(s);
        s.update([](auto& st) { st.muted = true; });
        for (const auto& [key, a] : c.answers) s.answer(key, a);
        ZoneStatus expected = sample_playing(s);
        expected.muted = true;
        c.expect(expected);
        EXPECT_EQ(js(zone_status(s.address())), js(expected));
        EXPECT_EQ(s.actions(), c.actions);
    }

    // The paused state stands even when the track cannot be read.
    auto& p = add_speaker();
    scenario::paused(p);
    p.answer("GetPositionInfo", {.status = 500});
    auto status = zone_status(p.address());
    EXPECT_TRUE(status.online);
    EXPECT_EQ(status.state, "PAUSED_PLAYBACK");

    // A speaker that reports 130 is not clamped.
    auto& loud = add_speaker();
    loud.answer("GetVolume", {.body = soap_answer_body("urn:schemas-upnp-org:service:RenderingControl:1",
                                                       "GetVolume", "<CurrentVolume>130</CurrentVolume>")});
    EXPECT_EQ(zone_status(loud.address()).volume, 130);
}

TEST_F(ZoneTest, TrackFieldsFollowPositionInfo) {
    scenario::playing(*speaker);
    auto track = scenario::sample_track();
    const std::string uri = track.uri;
    Track no_art = track;
    no_art.art_uri.clear();
    Track path_art = track;
    path_art.art_uri = "/getaa?s=1&u=abc";
    struct Case {
        std::string what;
        Answer answer;
        std::function<void(ZoneStatus&)> expect;
    };
    const Case cases[] = {
        {"durations", position_answer("1:02:03", "0:00:07", uri, pellax_testing::track_didl(track)),
         [](ZoneStatus& s) {
             s.durationMs = 3723000;
             s.positionMs = 7000;
         }},
        {"fractional duration and NOT_IMPLEMENTED position",
         position_answer("0:03:25.120", "NOT_IMPLEMENTED", uri, pellax_testing::track_didl(track)),
         [](ZoneStatus& s) {
             s.durationMs = 0;
             s.positionMs = 0;
         }},
        {"art path", position_answer("0:03:25", "0:01:00", uri, pellax_testing::track_didl(path_art)),
         [](ZoneStatus& s) { s.artKey = "/getaa?s=1&u=abc"; }},
        {"no art: the track URI",
         position_answer("0:03:25", "0:01:00", uri, pellax_testing::track_didl(no_art)),
         [&](ZoneStatus& s) { s.artKey = uri; }},
        {"no item: nothing, even with a track URI", position_answer("0:03:25", "0:01:00", uri, ""),
         [](ZoneStatus& s) { s.title = s.artist = s.album = s.artKey = ""; }},
        {"NOT_IMPLEMENTED metadata", position_answer("0:03:25", "0:01:00", uri, "NOT_IMPLEMENTED"),
         [](ZoneStatus& s) { s.title = s.artist = s.album = s.artKey = ""; }},
        {"metadata with a DOCTYPE",
         position_answer("0:03:25", "0:01:00", uri,
                         "<!DOCTYPE x><DIDL-Lite><item><dc:title>t</dc:title></item></DIDL-Lite>"),
         [](ZoneStatus& s) { s.title = s.artist = s.album = s.artKey = ""; }},
        {"the first of two items",
         position_answer("0:03:25", "0:01:00", uri,
                         "<DIDL-Lite><item><title>A</title></item><item><title>B</title>"
                         "<albumArtURI>/b</albumArtURI></item></DIDL-Lite>"),
         [&](ZoneStatus& s) {
             s.title = "A";
             s.artist = s.album = "";
             s.artKey = uri;
         }},
        {"an unparsable answer",
         {.body = "<s:Envelope><TrackDuration>0:01:00"},
         [](ZoneStatus& s) {
             s.title = s.artist = s.album = s.artKey = "";
             s.durationMs = s.positionMs = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        speaker->answer("GetPositionInfo", c.answer);
        ZoneStatus expected = sample_playing(*speaker);
        c.expect(expected);
        EXPECT_EQ(js(zone_status(ip)), js(expected));
    }
}

TEST_F(ZoneTest, MediaInfoNamesStationAndCoordinator) {
    scenario::radio(*speaker, "Ignored", "Stream Text");
    const std::string station_class = "object.item.audioItem.audioBroadcast";
    auto base = zone_status(ip);  // the station the scenario set up
    ASSERT_EQ(base.title, "Ignored");
    ASSERT_EQ(base.artist, "Stream Text");
    struct Case {
        std::string what;
        Answer answer;
        std::function<void(ZoneStatus&)> expect;
    };
    const Case cases[] = {
        {"a station",
         media_answer("x-sonosapi-stream:s1", station_didl(station_class, "Jazz FM", "http://logo/a.png")),
         [](ZoneStatus& s) {
             s.title = "Jazz FM";
             s.artKey = "http://logo/a.png";
         }},
        {"class in upper case",
         media_answer("x-sonosapi-stream:s1",
                      station_didl("OBJECT.ITEM.AUDIOITEM.AUDIOBROADCAST", "Loud FM", "/l")),
         [](ZoneStatus& s) {
             s.title = "Loud FM";
             s.artKey = "/l";
         }},
        {"a station without art keeps the track's art key",
         media_answer("x-sonosapi-stream:s1", station_didl(station_class, "Plain FM", "")),
         [](ZoneStatus& s) {
             s.title = "Plain FM";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
         }},
        {"a station without a title is no station",
         media_answer("x-sonosapi-stream:s1", station_didl(station_class, "", "http://logo/a.png")),
         [](ZoneStatus& s) {
             s.title = "s24896";
             s.artist = "";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
         }},
        {"following a zone", media_answer("x-rincon:RINCON_LEAD01400", ""),
         [](ZoneStatus& s) {
             s.title = "s24896";
             s.artist = "";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
             s.coordinatorUuid = "RINCON_LEAD01400";
         }},
        {"the own queue names no coordinator", media_answer("x-rincon-queue:RINCON_LEAD01400#0", ""),
         [](ZoneStatus& s) {
             s.title = "s24896";
             s.artist = "";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
         }},
        {"the prefix is lower case only", media_answer("X-RINCON:RINCON_LEAD01400", ""),
         [](ZoneStatus& s) {
             s.title = "s24896";
             s.artist = "";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
         }},
        {"GetMediaInfo refused",
         {.status = 500},
         [](ZoneStatus& s) {
             s.title = "s24896";
             s.artist = "";
             s.artKey = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        speaker->answer("GetMediaInfo", c.answer);
        ZoneStatus expected = base;
        c.expect(expected);
        EXPECT_EQ(js(zone_status(ip)), js(expected));
    }
    EXPECT_EQ(av_get_media_info("").coordinator, "");
}

TEST_F(ZoneTest, DeviceUdnIsLearnedOnceAndOnlyOnSuccess) {
    struct Case {
        std::string udn;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"uuid:RINCON_A01400", "RINCON_A01400"},
        {"RINCON_B01400", "RINCON_B01400"},
        {" uuid:C", " uuid:C"},
        {"UUID:D", "UUID:D"},
        {"uuid", "uuid"},
        {"uuid:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.udn);
        auto& s = add_speaker();
        s.update([&](auto& st) { st.udn = c.udn; });
        EXPECT_EQ(device_udn(s.address()), c.expected);
        EXPECT_EQ(device_udn(s.address()), c.expected);
        // A success is kept for good; a failure is asked again.
        EXPECT_EQ(gets(s), c.expected ? 1u : 2u);
    }

    // A failed GET is not stored; the next call asks again and keeps the answer.
    auto& flaky = add_speaker();
    flaky.answer("/xml/device_description.xml", {.status = 404, .times = 1});
    EXPECT_EQ(device_udn(flaky.address()), std::nullopt);
    EXPECT_EQ(device_udn(flaky.address()), flaky.uuid());
    flaky.update([](auto& st) { st.udn = "uuid:CHANGED"; });
    EXPECT_EQ(device_udn(flaky.address()), flaky.uuid()) << "never refreshed while the process runs";
    EXPECT_EQ(gets(flaky), 2u);

    // The first UDN in document order: the device's own, not its sub-device's.
    auto& nested = add_speaker();
    nested.answer("/xml/device_description.xml",
                  {.body = "<root><device><deviceList><device><UDN>uuid:SUB</UDN></device></deviceList>"
                           "<UDN>uuid:MAIN</UDN></device></root>"});
    EXPECT_EQ(device_udn(nested.address()), "SUB");

    EXPECT_EQ(device_udn(""), std::nullopt);
    EXPECT_EQ(device_udn("not an address"), std::nullopt);
}

TEST_F(ZoneTest, DeviceUdnUnderConcurrentFirstLookups) {
    std::vector<std::optional<std::string>> got(8);
    {
        std::vector<std::jthread> threads;
        for (auto& g : got) threads.emplace_back([&] { g = device_udn(ip); });
    }
    for (const auto& g : got) EXPECT_EQ(g, speaker->uuid());
    EXPECT_GE(gets(*speaker), 1u);
    EXPECT_LE(gets(*speaker), got.size());
    speaker->clear_requests();
    EXPECT_EQ(device_udn(ip), speaker->uuid());
    EXPECT_EQ(gets(*speaker), 0u);
}

TEST_F(ZoneTest, ConcurrentPollsOfOneSpeaker) {
    scenario::playing(*speaker);
    const std::string expected = js(sample_playing(*speaker));
    std::atomic<int> mismatches{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) mismatches += js(zone_status(ip)) != expected;
            });
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ContainsIgnoreCase, FullLowerCaseMapping) {
    struct Case {
        std::string_view haystack, needle;
        bool expected;
    };
    const Case cases[] = {
        {"anything", "", true},
        {"", "", true},
        {"", "a", false},
        {"Beat It", "BEAT", true},
        {"\xC3\x84RGER", "\xC3\xA4rg", true},                                            // ÄRGER / ärg
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86", true},  // ΣΟΦΙΑ / σοφ
        {"\xC4\xB0stanbul", "i\xCC\x87st", true},  // İ lower-cases to i + combining dot (length changes)
        {"\xC4\xB0stanbul", "ist", false},
        {"Stra\xC3\x9F"
         "e",
         "STRASSE", false},  // lower-casing, not case folding
        {"object.item.audioItem.audioBroadcast", "audioBroadcast", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"bad \xFF byte", "BAD", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contains_ignore_case(c.haystack, c.needle), c.expected) << c.haystack << " / " << c.needle;
}

TEST(StatusEventJson, FourteenKeysInOrderAndAlwaysValid) {
    PlayerStatusEvent offline_event{"p1", "10.0.0.5", {}};
    EXPECT_EQ(
        status_event_to_json(offline_event),
        R"({"id":"p1","ip":"10.0.0.5","online":false,"state":"","title":"","artist":"","album":"",)"
        R"("durationMs":0,"positionMs":0,"volume":-1,"muted":false,"artKey":"","coordinatorUuid":"","uuid":""})");

    PlayerStatusEvent e{
        "c\"1",
        "::1",
        {true, "PLAYING", "Say \"hi\"\\ \x01", "\xF0\x9F\x8E\xB8 Gu\xC3\xADtar", "bad \xFF\xC3 end",
         9223372036854775807, -5, 130, true, "/a?b=<c>", "RINCON_L", "RINCON_M"}};
    std::string out;
    ASSERT_NO_THROW(out = status_event_to_json(e));
    EXPECT_EQ(
        out,
        "{\"id\":\"c\\\"1\",\"ip\":\"::1\",\"online\":true,\"state\":\"PLAYING\","
        "\"title\":\"Say \\\"hi\\\"\\\\ \\u0001\",\"artist\":\"\xF0\x9F\x8E\xB8 Gu\xC3\xADtar\","
        "\"album\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\",\"durationMs\":9223372036854775807,\"positionMs\":-5,"
        "\"volume\":130,\"muted\":true,\"artKey\":\"/a?b=<c>\",\"coordinatorUuid\":\"RINCON_L\","
        "\"uuid\":\"RINCON_M\"}");
}

TEST(StatusEventJson, ValidTextIsWrittenAsTheJsonLibraryWritesIt) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    const std::string texts[] = {controls, "\x7F / \\ \" '", "\xF0\x9F\x8E\xB8 Gu\xC3\xADtar \xE2\x80\xA8",
                                 ""};
    for (const auto& t : texts) {
        PlayerStatusEvent e{
            t, "10.0.0.5", {true, t, t, t, t, -9223372036854775807 - 1, 0, -2147483647 - 1, false, t, t, t}};
        nlohmann::ordered_json j;
        j["id"] = e.id;
        j["ip"] = e.ip;
        j["online"] = e.status.online;
        j["state"] = e.status.state;
        j["title"] = e.status.title;
        j["artist"] = e.status.artist;
        j["album"] = e.status.album;
        j["durationMs"] = e.status.durationMs;
        j["positionMs"] = e.status.positionMs;
        j["volume"] = e.status.volume;
        j["muted"] = e.status.muted;
        j["artKey"] = e.status.artKey;
        j["coordinatorUuid"] = e.status.coordinatorUuid;
        j["uuid"] = e.status.uuid;
        EXPECT_EQ(status_event_to_json(e), j.dump()) << t;
    }
}

}  // namespace
}  // namespace pellax_sonos::device
