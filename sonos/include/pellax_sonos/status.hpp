// One poll of one zone: a handful of UPnP queries turned into one ZoneStatus. Never fails and logs nothing: a
// zone that does not answer is offline, and each unanswered query leaves only its own fields neutral.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_sonos::device {

// One polled state of one zone; fields in the order of the JSON keys.
struct ZoneStatus {
    bool online = false;
    std::string state;  // CurrentTransportState as reported, untrimmed
    std::string title;
    std::string artist;
    std::string album;
    std::int64_t durationMs = 0;
    std::int64_t positionMs = 0;
    std::int32_t volume = -1;  // as reported, not clamped; -1 when the speaker gave none
    bool muted = false;
    std::string artKey;
    std::string coordinatorUuid;  // the zone this one follows; empty when it leads or stands alone
    std::string uuid;

    bool operator==(const ZoneStatus&) const = default;
};

// One status report of one configured player: the payload of `sonos://status`.
struct PlayerStatusEvent {
    std::string id;
    std::string ip;
    ZoneStatus status;

    bool operator==(const PlayerStatusEvent&) const = default;
};

struct MediaInfo {
    std::string coordinator;    // the uuid a current "x-rincon:" URI names
    std::string station_title;  // a radio station's name; a station counts only when this is not empty
    std::string station_art;
};

ZoneStatus zone_status(std::string_view ip);

MediaInfo av_get_media_info(std::string_view ip);

// The speaker's uuid (its UDN without "uuid:"), from UDN_CACHE or its device description; absent when the
// description cannot be read or names no uuid. Only successful lookups are cached, for the life of the
// process.
std::optional<std::string> device_udn(std::string_view ip);

// Whether `needle` occurs in `haystack` under the full Unicode lower-case mapping; an empty needle always
// does.
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

// Compact JSON with the 14 keys id, ip, then the status fields in order; invalid UTF-8 replaced. Cannot fail.
std::string status_event_to_json(const PlayerStatusEvent& event);

}  // namespace pellax_sonos::device
