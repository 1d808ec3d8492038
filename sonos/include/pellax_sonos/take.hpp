// Starting a card's take on its zone. There is one road only: through the zone's own queue (emptied, the take
// added, the zone pointed at its queue, the play mode applied, the start track chosen, Play). Streams and
// stations take the same road; a zone is never pointed at a stream directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pellax_sonos/soap.hpp"

namespace pellax_sonos::device {

// The two playlist switches sent with every start of a take.
struct PlayMode {
    bool automation = false;  // the speaker loops the take, with crossfade
    bool randomize = false;   // with automation: random order; alone it has no effect

    bool operator==(const PlayMode&) const = default;
};

// NORMAL without automation, SHUFFLE with both switches, REPEAT_ALL with automation alone.
QueuePlayMode queue_play_mode(PlayMode mode);

// "x-rincon-queue:" + uuid + "#0": the transport URI that plays a speaker's own queue.
std::string queue_uri(std::string_view uuid);

// Starts `uri` through the queue of the speaker at `ip`; true when the final Play was answered. `track` is
// the 1-based track to start from (0 and 1 both mean the first). Queue clearing, play mode, crossfade and the
// start-track seek are best effort; the uuid, adding to the queue, selecting the queue and Play decide the
// result. A start that ends early leaves the queue as far as it got.
bool av_play_queue(std::string_view ip, std::string_view uri, std::string_view metadata, std::uint32_t track,
                   bool automation, bool randomize);

// SetPlayMode, then SetCrossfadeMode (sent whatever the first gave); true only when both were answered.
bool av_set_play_mode(std::string_view ip, bool automation, bool randomize);

bool av_set_crossfade(std::string_view ip, bool on);

}  // namespace pellax_sonos::device
