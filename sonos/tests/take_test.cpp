// Starting a take through the zone's queue: the request sequence, which refusals end the start and which only
// warn, the play mode table, escaping.
#include "pellax_sonos/take.hpp"

#include <gtest/gtest.h>

#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace pellax_sonos::device {
namespace {

using pellax_testing::Answer;
using pellax_testing::LogCapture;

constexpr std::string_view DESCRIPTION = "/xml/device_description.xml";

std::string arg(const pellax_testing::Request& r, std::string_view name) {
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    auto b = r.body.find(open);
    auto e = r.body.find(close);
    if (b == std::string::npos || e == std::string::npos) return "<none>";
    return r.body.substr(b + open.size(), e - b - open.size());
}

const pellax_testing::Request* find(const std::vector<pellax_testing::Request>& rs, std::string_view action) {
    for (auto& r : rs)
        if (r.action == action) return &r;
    return nullptr;
}

class TakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib = pellax_testing::make_library(0, 1, 6);
        pellax_testing::set_library(sim, lib);
        speaker = sim.add();
        ASSERT_NE(speaker, nullptr);
        ip = speaker->address();
    }
    const pellax_testing::Playlist& playlist() const { return lib.playlists[0]; }

    LogCapture log{"pellax_sonos::device"};
    pellax_testing::SpeakerSim sim;
    pellax_testing::Library lib;
    pellax_testing::Speaker* speaker = nullptr;
    std::string ip;
};

TEST_F(TakeTest, StartsThroughTheQueue) {
    ASSERT_TRUE(av_play_queue(ip, playlist().uri, "<DIDL-Lite/>", 5, true, true));
    const std::vector<std::string> expected = {std::string(DESCRIPTION),
                                               "RemoveAllTracksFromQueue",
                                               "AddURIToQueue",
                                               "SetAVTransportURI",
                                               "SetPlayMode",
                                               "SetCrossfadeMode",
                                               "Seek",
                                               "Play"};
    EXPECT_EQ(speaker->actions(), expected);
    auto rs = speaker->requests();
    EXPECT_EQ(arg(*find(rs, "AddURIToQueue"), "EnqueuedURI"), playlist().uri);
    EXPECT_NE(
        find(rs, "AddURIToQueue")
            ->body.find(
                "</EnqueuedURIMetaData><DesiredFirstTrackNumberEnqueued>0</DesiredFirstTrackNumberEnqueued>"
                "<EnqueueAsNext>0</EnqueueAsNext>"),
        std::string::npos);
    EXPECT_EQ(arg(*find(rs, "SetAVTransportURI"), "CurrentURI"), "x-rincon-queue:" + speaker->uuid() + "#0");
    EXPECT_EQ(arg(*find(rs, "SetAVTransportURI"), "CurrentURIMetaData"), "");
    EXPECT_EQ(arg(*find(rs, "Seek"), "Unit"), "TRACK_NR");
    EXPECT_EQ(arg(*find(rs, "Seek"), "Target"), "5");
    EXPECT_EQ(arg(*find(rs, "Play"), "Speed"), "1");

    auto st = speaker->state();
    EXPECT_EQ(st.transport_state, "PLAYING");
    EXPECT_EQ(st.track_number, 5u);
    EXPECT_EQ(st.queue.size(), 6u);
    EXPECT_EQ(st.play_mode, "SHUFFLE");
    EXPECT_TRUE(st.crossfade);
    EXPECT_TRUE(log.warnings().empty());

    // The uuid is known now: the next start reads no description.
    speaker->clear_requests();
    ASSERT_TRUE(av_play_queue(ip, playlist().uri, "", 0, false, false));
    EXPECT_EQ(speaker->actions().front(), "RemoveAllTracksFromQueue");
}

TEST_F(TakeTest, PlayModeFollowsTheSwitches) {
    struct Case {
        bool automation, randomize;
        const char* mode;
        const char* crossfade;
    };
    for (auto c : {Case{false, false, "NORMAL", "0"}, Case{false, true, "NORMAL", "0"},
                   Case{true, false, "REPEAT_ALL", "1"}, Case{true, true, "SHUFFLE", "1"}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.randomize ? " randomize" : ""));
        EXPECT_EQ(queue_play_mode({c.automation, c.randomize}) == QueuePlayMode::Normal,
                  std::string(c.mode) == "NORMAL");
        speaker->clear_requests();
        ASSERT_TRUE(av_set_play_mode(ip, c.automation, c.randomize));
        auto rs = speaker->requests();
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(arg(rs[0], "NewPlayMode"), c.mode);
        EXPECT_EQ(arg(rs[1], "CrossfadeMode"), c.crossfade);
    }
}

TEST_F(TakeTest, FirstTrackIsStartedWithoutSeek) {
    for (std::uint32_t track : {0u, 1u}) {
        speaker->clear_requests();
        ASSERT_TRUE(av_play_queue(ip, playlist().uri, "", track, false, false));
        auto actions = speaker->actions();
        EXPECT_EQ(std::count(actions.begin(), actions.end(), "Seek"), 0) << track;
    }
}

TEST(TakeFaultTest, WhatEndsTheStartAndWhatOnlyWarns) {
    struct Case {
        const char* refused;  // the answer key that gets status 500 (404 for the description)
        bool result;
        const char* last;  // the last request the speaker sees
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"RemoveAllTracksFromQueue", true, "Play", 0},
        {"AddURIToQueue", false, "AddURIToQueue", 0},
        {"SetAVTransportURI", false, "SetAVTransportURI", 0},
        {"SetPlayMode", true, "Play", 1},
        {"SetCrossfadeMode", true, "Play", 1},
        {"Seek", true, "Play", 1},
        {"Play", false, "Play", 0},
        {"/xml/device_description.xml", false, "/xml/device_description.xml", 0},
    };
    auto lib = pellax_testing::make_library(0, 1, 6);
    for (auto& c : cases) {
        SCOPED_TRACE(c.refused);
        LogCapture log{"pellax_sonos::device"};
        pellax_testing::SpeakerSim sim;
        pellax_testing::set_library(sim, lib);
        auto* s = sim.add();  // a fresh address: its uuid is not known yet
        ASSERT_NE(s, nullptr);
        s->answer(c.refused, Answer{.status = std::string_view(c.refused).starts_with("/") ? 404 : 500});
        EXPECT_EQ(av_play_queue(s->address(), lib.playlists[0].uri, "", 3, true, false), c.result);
        EXPECT_EQ(s->actions().back(), c.last);
        EXPECT_EQ(log.warnings().size(), c.warnings);
    }
}

TEST(TakeFaultTest, WarningsNameTheSpeakerAndTrack) {
    LogCapture log{"pellax_sonos::device"};
    pellax_testing::SpeakerSim sim;
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    s->answer("SetPlayMode", Answer{.status = 500});
    // A single track queued: a seek to track 4 is refused, Play still starts it.
    EXPECT_TRUE(av_play_queue(s->address(), "x-file-cifs://nas/a.flac", "", 4, true, true));
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  "sonos: " + s->address() + " did not take the play mode; starting on whatever it had",
                  "sonos: " + s->address() + " refused a seek to track 4; starting from the top"}));
    EXPECT_EQ(s->state().transport_state, "PLAYING");
}

TEST(TakeFaultTest, NothingIsSentWithoutAUriOrAUuid) {
    pellax_testing::SpeakerSim sim;
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(av_play_queue(s->address(), "", "<DIDL-Lite/>", 0, false, false));
    EXPECT_TRUE(s->requests().empty()) << "not even the description";

    s->update([](pellax_testing::SpeakerState& st) { st.udn = "uuid:"; });
    EXPECT_FALSE(av_play_queue(s->address(), "x-file-cifs://nas/a.flac", "", 0, false, false));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{std::string(DESCRIPTION)}));
    EXPECT_FALSE(av_play_queue("", "x-file-cifs://nas/a.flac", "", 0, false, false));
}

TEST(TakeFaultTest, UriAndMetadataAreEscaped) {
    pellax_testing::SpeakerSim sim;
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    const std::string uri = "x-file-cifs://srv/a&b <1>.mp3";
    const std::string metadata = R"(<DIDL-Lite><item id="a&amp;b"/></DIDL-Lite>)";
    ASSERT_TRUE(av_play_queue(s->address(), uri, metadata, 0, false, false));
    auto rs = s->requests();
    auto add = find(rs, "AddURIToQueue");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(arg(*add, "EnqueuedURI"), "x-file-cifs://srv/a&amp;b &lt;1&gt;.mp3");
    EXPECT_EQ(arg(*add, "EnqueuedURIMetaData"),
              "&lt;DIDL-Lite&gt;&lt;item id=&quot;a&amp;amp;b&quot;/&gt;&lt;/DIDL-Lite&gt;");
    auto q = s->state().queue;
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].uri, uri);
    EXPECT_EQ(q[0].metadata, metadata);
}

}  // namespace
}  // namespace pellax_sonos::device
