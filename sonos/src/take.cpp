/*
 * Starts playback from a speaker's own queue: empties it, adds one URI, selects the queue as
 * source, sets the play mode, then seeks and plays. A failed uuid lookup, add, source change or
 * play returns false; a refused clearing, mode or seek does not stop the start.
 */
#include "pellax_sonos/take.hpp"

#include "pellax_core/log.hpp"
#include "pellax_sonos/status.hpp"

namespace pellax_sonos::device {

namespace {
constexpr const char* LOG_TARGET = "pellax_sonos::device";
}

QueuePlayMode queue_play_mode(PlayMode mode) {
    // Without automation, randomize is ignored: {false, true} still gives Normal.
    if (!mode.automation) return QueuePlayMode::Normal;
    return mode.randomize ? QueuePlayMode::Shuffle : QueuePlayMode::RepeatAll;
}

std::string queue_uri(std::string_view uuid) {
    std::string uri = "x-rincon-queue:";
    uri += uuid;
    uri += "#0";
    return uri;
}

bool av_set_crossfade(std::string_view ip, bool on) {
    return send(ip, action::set_crossfade_mode(on)).has_value();
}

bool av_set_play_mode(std::string_view ip, bool automation, bool randomize) {
    // Both requests go out before their results are combined, so a refused mode does not keep
    // crossfade from being set.
    bool mode_taken = send(ip, action::set_play_mode(queue_play_mode({automation, randomize}))).has_value();
    bool crossfade_taken = av_set_crossfade(ip, automation);
    return mode_taken && crossfade_taken;
}

bool av_play_queue(std::string_view ip, std::string_view uri, std::string_view metadata, std::uint32_t track,
                   bool automation, bool randomize) {
    if (uri.empty()) return false;
    // Looked up before the queue is emptied, so a failed lookup leaves the old entries alone.
    auto uuid = device_udn(ip);
    if (!uuid) return false;

    send(ip,
         action::remove_all_tracks_from_queue());  // a refusal leaves old entries behind; the start goes on
    if (!send(ip, action::add_uri_to_queue(uri, metadata))) return false;
    if (!av_set_uri(ip, queue_uri(*uuid), "")) return false;
    if (!av_set_play_mode(ip, automation, randomize))
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: {} did not take the play mode; starting on whatever it had", ip);
    // Tracks 0 and 1 need no seek.
    if (track > 1 && !send(ip, action::seek_track(track)))
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: {} refused a seek to track {}; starting from the top", ip, track);
    return send(ip, action::play()).has_value();
}

}  // namespace pellax_sonos::device
