// SOAP 1.1 calls to a speaker (HTTP POST to port 1400) and the control actions built on them. Stateless: no
// lock, no retry, no fault parsing. A call was either answered with a 2xx status or it was not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_sonos::device {

inline constexpr std::uint16_t SONOS_PORT = 1400;
inline constexpr std::chrono::seconds SOAP_READ_TIMEOUT{5};

struct Service {
    std::string_view control_path;
    std::string_view urn;  // namespace of the action element and first half of the SOAPACTION header
};

inline constexpr Service RENDERING_CONTROL{"/MediaRenderer/RenderingControl/Control",
                                           "urn:schemas-upnp-org:service:RenderingControl:1"};
inline constexpr Service AV_TRANSPORT{"/MediaRenderer/AVTransport/Control",
                                      "urn:schemas-upnp-org:service:AVTransport:1"};
inline constexpr Service CONTENT_DIRECTORY{"/MediaServer/ContentDirectory/Control",
                                           "urn:schemas-upnp-org:service:ContentDirectory:1"};
inline constexpr Service ZONE_GROUP_TOPOLOGY{"/ZoneGroupTopology/Control",
                                             "urn:schemas-upnp-org:service:ZoneGroupTopology:1"};

// Whether `ip` may stand as the host of a speaker URL: a plain IPv4 or IPv6 address or a host name. Anything
// else (empty, white space, '/', '@', ':' outside an IPv6 address, control characters, brackets...) counts as
// no speaker, so that no text from settings or from the network can steer a request to another host, port or
// path.
bool is_speaker_address(std::string_view ip);

// "http://" + ip + ":1400" + path, or absent when `ip` is not a speaker address. The address goes in
// verbatim: the HTTP client splits host and port at the last ':', so an IPv6 address needs no brackets.
std::optional<std::string> speaker_url(std::string_view ip, std::string_view path);

// The body of the speaker's answer when it answered with a 2xx status (possibly empty); absent for no speaker
// address (nothing sent), no connection, a time-out or any other status. `arguments` is the inner XML of the
// action element, already escaped.
std::optional<std::string> soap_call(std::string_view ip, std::string_view control_path, std::string_view urn,
                                     std::string_view action, std::string_view arguments);

// The request body soap_call sends (one line, no white space between the parts).
std::string soap_envelope(std::string_view urn, std::string_view action, std::string_view arguments);

// `text` with & < > " ' replaced by their entities; nothing else changes.
std::string xml_escape(std::string_view text);

// The text of the first element with this local name (document order, document element first), every text
// node inside it joined, untrimmed; "" when there is none or the document is not well-formed XML.
std::string xml_text(std::string_view document, std::string_view local_name);

// --- Every action zone control sends, with its argument text. Numbers are decimal, no sign, no leading
// zeros.

struct SoapAction {
    Service service;
    std::string_view action;
    std::string arguments;
};

enum class QueuePlayMode { Normal, RepeatAll, Shuffle };  // NewPlayMode NORMAL, REPEAT_ALL, SHUFFLE

namespace action {
SoapAction get_volume();
SoapAction set_volume(std::int32_t volume);  // clamped to 0..100
SoapAction get_mute();
SoapAction set_mute(bool mute);
SoapAction play();  // Speed 1
SoapAction pause();
SoapAction stop();
SoapAction next();
SoapAction previous();
SoapAction seek_rel_time(std::int64_t position_ms);  // below 1 ms counts as 0
SoapAction seek_track(std::uint32_t track);
SoapAction set_av_transport_uri(std::string_view uri, std::string_view metadata);  // both escaped here
SoapAction remove_all_tracks_from_queue();
SoapAction add_uri_to_queue(std::string_view uri, std::string_view metadata);  // both escaped here
SoapAction set_play_mode(QueuePlayMode mode);
SoapAction set_crossfade_mode(bool on);
SoapAction become_coordinator_of_standalone_group();
SoapAction get_transport_info();
SoapAction get_position_info();
SoapAction get_media_info();
SoapAction browse(std::string_view object_id, std::uint32_t starting_index,
                  std::uint32_t requested_count);  // object id escaped here
SoapAction get_zone_group_state();
}  // namespace action

// soap_call with the action's service, name and arguments.
std::optional<std::string> send(std::string_view ip, const SoapAction& a);

// The relative time of a Seek: hours unpadded (no limit), then two-digit minutes and seconds; ms dropped.
std::string rel_time(std::int64_t position_ms);

// --- Control actions. "Answered" means soap_call returned a result.

// The speaker's volume as reported (not clamped); -1 when not answered or not a signed 32-bit decimal
// integer.
std::int32_t rc_get_volume(std::string_view ip);
bool rc_set_volume(std::string_view ip, std::int32_t volume);
// True only when the speaker reports CurrentMute "1".
bool rc_get_mute(std::string_view ip);
bool rc_set_mute(std::string_view ip, bool mute);
// "play", "pause", "stop", "next", "previous" (lower case, exact); any other word answers false unsent.
bool av_transport(std::string_view ip, std::string_view word);
bool av_seek(std::string_view ip, std::int64_t position_ms);
bool av_set_uri(std::string_view ip, std::string_view uri, std::string_view metadata);
// Follow the group of `coordinator_uuid`; an empty uuid answers false unsent.
bool av_join(std::string_view ip, std::string_view coordinator_uuid);
bool av_become_standalone(std::string_view ip);

// A signed 32-bit decimal: optional single '+' or '-', one or more ASCII digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace pellax_sonos::device
