// Shared by the zone-status tests: a household with one speaker and readable status comparisons.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellax_sonos/status.hpp"
#include "pellax_testing/speaker_sim.hpp"

namespace pellax_sonos::device::test {

// Compared as JSON so a failure prints every field.
inline std::string js(const ZoneStatus& s) {
    return status_event_to_json({"", "", s});
}

inline ZoneStatus offline() {
    return {};
}

// What the sample track of the simulator's "playing" scenario reads as.
inline ZoneStatus sample_playing(const pellax_testing::Speaker& s, std::string state = "PLAYING") {
    auto t = pellax_testing::scenario::sample_track();
    return {true,  std::move(state), t.title, t.artist, t.album, 205000, 60000, 25,
            false, t.art_uri,        "",      s.uuid()};
}

// One poll of an answering speaker, the first at its address.
inline const std::vector<std::string> FIRST_POLL = {"GetTransportInfo", "GetPositionInfo",
                                                    "GetVolume",        "GetMute",
                                                    "GetMediaInfo",     "/xml/device_description.xml"};
inline const std::vector<std::string> LATER_POLL = {"GetTransportInfo", "GetPositionInfo", "GetVolume",
                                                    "GetMute", "GetMediaInfo"};

class ZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        speaker = sim.add();
        ASSERT_NE(speaker, nullptr);
        ip = speaker->address();
    }
    pellax_testing::Speaker& add_speaker() {
        auto* s = sim.add();
        EXPECT_NE(s, nullptr);
        return *s;
    }
    pellax_testing::SpeakerSim sim;
    pellax_testing::Speaker* speaker = nullptr;
    std::string ip;
};

}  // namespace pellax_sonos::device::test
