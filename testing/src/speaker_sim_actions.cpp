// The speaker model of the simulator: what each request answers and how it changes the household.
//
// The simulator reads SOAP with pugixml directly rather than through the product's XML code, so that a fault
// in the product's reader cannot hide itself by being on both ends.
#include <charconv>
#include <cstdio>
#include <functional>
#include <pugixml.hpp>

#include "speaker_sim_model.hpp"

namespace pellax_testing {

using namespace sim_detail;

namespace {

// A SOAP call is routed by path, URN and action together, so each control path has to be listed in
// soap_routes with the URN of its own service. A mismatched pair ends in error 401 even when the
// action name is known.
constexpr std::string_view RENDERING_CONTROL_PATH = "/MediaRenderer/RenderingControl/Control";
constexpr std::string_view AV_TRANSPORT_PATH = "/MediaRenderer/AVTransport/Control";
constexpr std::string_view CONTENT_DIRECTORY_PATH = "/MediaServer/ContentDirectory/Control";
constexpr std::string_view ZONE_GROUP_TOPOLOGY_PATH = "/ZoneGroupTopology/Control";
constexpr std::string_view RENDERING_CONTROL_URN = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr std::string_view AV_TRANSPORT_URN = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::string_view CONTENT_DIRECTORY_URN = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr std::string_view ZONE_GROUP_TOPOLOGY_URN = "urn:schemas-upnp-org:service:ZoneGroupTopology:1";
constexpr std::string_view DESCRIPTION_PATH = "/xml/device_description.xml";

// The opening tag is left unclosed so that track_didl can append an item and browse can close it
// at once for an empty result. Both have to add the closing tag themselves.
constexpr std::string_view DIDL_OPEN =
    R"(<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/")"
    R"( xmlns:r="urn:schemas-rinconnetworks-com:metadata-1-0/" xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/">)";

// UPnP error codes the simulator answers with.
constexpr int ERR_INVALID_ACTION = 401;
constexpr int ERR_INVALID_ARGS = 402;
constexpr int ERR_TRANSITION_NOT_AVAILABLE = 701;
// Shares the number 701 with ERR_TRANSITION_NOT_AVAILABLE because error codes above 700 belong to
// the individual service: browse answers with this one, the transport handlers with the other.
constexpr int ERR_NO_SUCH_OBJECT = 701;
constexpr int ERR_SEEK_MODE_NOT_SUPPORTED = 710;
constexpr int ERR_ILLEGAL_SEEK_TARGET = 711;
constexpr int ERR_PLAY_MODE_NOT_SUPPORTED = 712;
constexpr int ERR_ILLEGAL_MIME_TYPE = 714;
constexpr int ERR_INVALID_INSTANCE_ID = 718;

using Args = std::map<std::string, std::string, std::less<>>;

// What one handler works on for the length of a single request. It holds references only, so the
// argument map built in soap_reply must outlive it. The time is taken once, which lets every step
// of a handler agree on the same instant.
struct Call {
    Household& h;
    SpeakerData& sp;
    const Args& args;
    Clock::time_point now;
};

// A fault of 0 means success, and children is then placed as it is inside the response element.
// With any other fault soap_reply drops children and answers with the error code alone.
struct Result {
    int fault = 0;
    std::string children;
};

using Handler = std::function<Result(Call&)>;

// One row of the dispatch table. The views do not own their text, so rows must be built from
// string literals or constants that live as long as the program.
struct SoapRoute {
    std::string_view path;
    std::string_view urn;
    std::string_view action;
    Handler handler;
};

// Escapes the text but not the name, so names must be fixed, valid tag names. Passing markup as
// text is fine and intended: DIDL-Lite and the zone group state travel through here as escaped
// strings inside the SOAP answer.
std::string element(std::string_view name, std::string_view text) {
    return "<" + std::string(name) + ">" + sim_xml_escape(text) + "</" + std::string(name) + ">";
}

// Formats milliseconds as hours, minutes and seconds, cutting off the fraction: 205999 gives
// "0:03:25". Hours are not padded and can grow past two digits; negative input is treated as zero.
std::string hms(std::int64_t ms) {
    if (ms < 0) ms = 0;
    std::int64_t s = ms / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
    return buf;
}

// Reads a time such as "0:03:25" into milliseconds: 3 * 60 + 25 = 205 seconds, so 205000. Fewer
// than three parts, an empty part, a negative part or stray characters within a part give nullopt.
std::optional<std::int64_t> parse_hms(std::string_view text) {
    std::int64_t parts[3] = {0, 0, 0};
    int n = 0;
    for (std::size_t start = 0; n < 3;) {
        auto colon = text.find(':', start);
        auto piece =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[n]);
        // from_chars stops quietly at the first character it can't use, so the end pointer has to
        // be compared as well; otherwise "12x" would pass as 12.
        if (ec != std::errc{} || end != piece.data() + piece.size() || parts[n] < 0) return std::nullopt;
        ++n;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (n != 3) return std::nullopt;
    return (parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000;
}

// Accepts only a whole decimal number: "12 ", "+5", an empty text and values beyond 64 bits all
// give nullopt. Handlers use this by passing "" for a missing argument, so missing and malformed
// values meet the same check.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::string queue_uri(const SpeakerData& sp) {
    return "x-rincon-queue:" + sp.uuid + "#0";
}

// True only when the current URI is exactly this speaker's own queue. Next, Previous and seeking
// by track number depend on it, since they make no sense for a stream or for a follower.
bool plays_queue(const SpeakerData& sp) {
    return sp.state.current_uri == queue_uri(sp);
}

// The duration attribute of the first res of a DIDL-Lite text, "0:00:00" when there is none.
std::string didl_duration(std::string_view metadata) {
    pugi::xml_document doc;
    if (!doc.load_buffer(metadata.data(), metadata.size())) return "0:00:00";
    auto res = doc.select_node("//*[local-name()='res']");
    // pugixml returns an empty string, not null, for a missing attribute, which makes the
    // dereference on the next line valid in every case.
    auto d = res ? res.node().attribute("duration").value() : "";
    return *d ? d : "0:00:00";
}

// Points the now-playing fields at the selected queue entry (or clears them).
void select_track(SpeakerData& sp, std::uint32_t number, Clock::time_point now) {
    auto& s = sp.state;
    s.track_number = number;
    s.position_ms = 0;
    // Restarts the clock only if it was already running. A playing speaker goes on playing from
    // zero in the new track, while a stopped or paused one stays as it was.
    if (sp.playing_since) sp.playing_since = now;
    // Track numbers count from 1, so 0 stands for no track. A number past the end of the queue
    // also clears the track fields, though track_number keeps the value that was passed in.
    if (number == 0 || number > s.queue.size()) {
        s.track_uri.clear();
        s.track_metadata.clear();
        s.track_duration = "0:00:00";
        return;
    }
    const auto& e = s.queue[number - 1];
    s.track_uri = e.uri;
    s.track_metadata = e.metadata;
    s.track_duration = didl_duration(e.metadata);
}

// The speaker whose transport a follower reports: its group's coordinator when that is in the household.
const SpeakerData& transport_owner(const Call& c) {
    // Looks one step up only, and falls back to the speaker itself when its coordinator's uuid is
    // not found. The result is therefore always a valid reference, and callers need no null check.
    if (!c.sp.state.group_coordinator.empty())
        if (auto* leader = c.h.find_by_uuid(c.sp.state.group_coordinator)) return *leader;
    return c.sp;
}

// An empty coordinator marks a speaker that leads its own group, alone or with others. Handlers
// that drive the transport use this to refuse followers with error 701.
bool follows(const SpeakerData& sp) {
    return !sp.state.group_coordinator.empty();
}

// Tells a missing argument (nullopt) from one sent empty (an empty view). The view points into the
// request's argument map, so copy it before storing it in the speaker's state.
std::optional<std::string_view> arg(const Call& c, std::string_view name) {
    auto it = c.args.find(name);
    if (it == c.args.end()) return std::nullopt;
    return std::string_view(it->second);
}

// InstanceID 0 (and, for RenderingControl, Channel Master) must be there.
int check_instance(const Call& c, bool channel) {
    auto id = arg(c, "InstanceID");
    if (!id) return ERR_INVALID_ARGS;
    if (*id != "0") return ERR_INVALID_INSTANCE_ID;
    if (channel && arg(c, "Channel") != std::optional<std::string_view>("Master")) return ERR_INVALID_ARGS;
    return 0;
}

// --- RenderingControl

Result get_volume(Call& c) {
    if (int e = check_instance(c, true)) return {e, {}};
    return {0, element("CurrentVolume", std::to_string(c.sp.state.volume))};
}

Result set_volume(Call& c) {
    if (int e = check_instance(c, true)) return {e, {}};
    // An absent DesiredVolume becomes "", which parse_int refuses, so it ends in 402 like a
    // malformed one. Values outside 0 to 100 are refused too rather than clamped: 101 leaves the
    // old volume in place.
    auto v = parse_int(arg(c, "DesiredVolume").value_or(""));
    if (!v || *v < 0 || *v > 100) return {ERR_INVALID_ARGS, {}};
    c.sp.state.volume = static_cast<std::int32_t>(*v);
    return {};
}

Result get_mute(Call& c) {
    if (int e = check_instance(c, true)) return {e, {}};
    return {0, element("CurrentMute", c.sp.state.muted ? "1" : "0")};
}

Result set_mute(Call& c) {
    if (int e = check_instance(c, true)) return {e, {}};
    // Only the literal texts "0" and "1" count; "true" or a missing argument gives 402. The check
    // also guarantees that the optional holds a value when it is dereferenced below.
    auto m = arg(c, "DesiredMute");
    if (m != std::optional<std::string_view>("0") && m != std::optional<std::string_view>("1"))
        return {ERR_INVALID_ARGS, {}};
    c.sp.state.muted = *m == "1";
    return {};
}

// --- AVTransport

Result get_transport_info(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    return {0, element("CurrentTransportState", transport_owner(c).state.transport_state) +
                   element("CurrentTransportStatus", "OK") + element("CurrentSpeed", "1")};
}

Result get_position_info(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    // A follower answers with the track and position of its coordinator, and the position has to
    // be worked out from that same speaker, whose clock is the one that runs.
    const auto& owner = transport_owner(c);
    const auto& s = owner.state;
    return {0, element("Track", std::to_string(s.track_number)) + element("TrackDuration", s.track_duration) +
                   element("TrackMetaData", s.track_metadata) + element("TrackURI", s.track_uri) +
                   element("RelTime", hms(position_now(owner, c.now))) +
                   element("AbsTime", "NOT_IMPLEMENTED") + element("RelCount", "2147483647") +
                   element("AbsCount", "2147483647")};
}

Result get_media_info(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    // Unlike the position, this comes from the addressed speaker itself. For a follower CurrentURI
    // is thus its own "x-rincon:" link, from which a client can see whom it follows.
    const auto& s = c.sp.state;
    return {0, element("NrTracks", std::to_string(s.queue.size())) +
                   element("MediaDuration", "NOT_IMPLEMENTED") + element("CurrentURI", s.current_uri) +
                   element("CurrentURIMetaData", s.current_uri_metadata) + element("NextURI", "") +
                   element("NextURIMetaData", "") + element("PlayMedium", "NETWORK") +
                   element("RecordMedium", "NOT_IMPLEMENTED") + element("WriteStatus", "NOT_IMPLEMENTED")};
}

Result play(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    if (arg(c, "Speed") != std::optional<std::string_view>("1")) return {ERR_INVALID_ARGS, {}};
    auto& s = c.sp.state;
    // A follower has no transport of its own to start, and an empty URI leaves nothing to play.
    // Both are refused before any field changes.
    if (follows(c.sp) || s.current_uri.empty()) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
    if (plays_queue(c.sp)) {
        if (s.queue.empty()) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
        // A queue filled after it was selected while empty still has track number 0, so Play picks
        // the first entry. With a track already chosen the number and position are kept, which is
        // what lets Play resume after Pause.
        if (s.track_number == 0) select_track(c.sp, 1, c.now);
    }
    set_transport_state(c.sp, "PLAYING", c.now);
    return {};
}

Result pause(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    // Pausing from STOPPED is refused, but pausing twice succeeds: the clock is already off by
    // then, so the second call leaves the position alone.
    if (follows(c.sp) || c.sp.state.transport_state == "STOPPED") return {ERR_TRANSITION_NOT_AVAILABLE, {}};
    set_transport_state(c.sp, "PAUSED_PLAYBACK", c.now);
    return {};
}

Result stop(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    if (follows(c.sp)) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
    set_transport_state(c.sp, "STOPPED", c.now);
    // Must follow set_transport_state, which first adds the elapsed playing time to position_ms.
    // Zeroing it earlier would leave the stopped speaker at the point it had reached.
    c.sp.state.position_ms = 0;
    return {};
}

// Shared by Next (+1) and Previous (-1). It stops at both ends of the queue with error 711 and
// never wraps around, whatever the play mode; the transport state is left as it is.
Result step(Call& c, int delta) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto& s = c.sp.state;
    if (follows(c.sp) || !plays_queue(c.sp)) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
    // Widened to a signed type before adding: with track number 0 and a delta of -1 the target is
    // -1 and gets refused, where unsigned arithmetic would wrap to a huge number.
    auto target = static_cast<std::int64_t>(s.track_number) + delta;
    if (target < 1 || target > static_cast<std::int64_t>(s.queue.size()))
        return {ERR_ILLEGAL_SEEK_TARGET, {}};
    select_track(c.sp, static_cast<std::uint32_t>(target), c.now);
    return {};
}

Result seek(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto unit = arg(c, "Unit");
    auto target = arg(c, "Target").value_or("");
    // Checked ahead of the unit, so a follower gets 701 even for a seek mode that would otherwise
    // be answered with 710.
    if (follows(c.sp)) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
    if (unit == std::optional<std::string_view>("REL_TIME")) {
        auto ms = parse_hms(target);
        if (!ms) return {ERR_ILLEGAL_SEEK_TARGET, {}};
        c.sp.state.position_ms = *ms;
        // position_ms is the position at the moment the clock started, so a running clock has to
        // restart along with it. Without this, the time played before the seek would be added to
        // the new position.
        if (c.sp.playing_since) c.sp.playing_since = c.now;
        return {};
    }
    if (unit == std::optional<std::string_view>("TRACK_NR")) {
        auto n = parse_int(target);
        // One error covers a speaker not playing its queue, a target that is not a number and one
        // outside the queue. With three entries, 1 to 3 are accepted.
        if (!plays_queue(c.sp) || !n || *n < 1 || *n > static_cast<std::int64_t>(c.sp.state.queue.size()))
            return {ERR_ILLEGAL_SEEK_TARGET, {}};
        select_track(c.sp, static_cast<std::uint32_t>(*n), c.now);
        return {};
    }
    return {ERR_SEEK_MODE_NOT_SUPPORTED, {}};
}

// Tells three kinds of URI apart: "x-rincon:" joins another speaker's group, "x-rincon-queue:"
// selects this speaker's own queue, and anything else is taken as a direct stream. Each accepted
// form stops playback, so a client has to send Play afterwards.
Result set_av_transport_uri(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto uri = std::string(arg(c, "CurrentURI").value_or(""));
    auto metadata = std::string(arg(c, "CurrentURIMetaData").value_or(""));
    auto& s = c.sp.state;
    if (uri.empty()) return {ERR_INVALID_ARGS, {}};
    if (uri.starts_with("x-rincon:")) {
        // The prefix is 9 characters long, and the rest is the coordinator's uuid. It can't match
        // a queue URI, which has "-" where this has ":". The uuid is not looked up in the
        // household, so joining an unknown coordinator succeeds.
        auto leader = uri.substr(9);
        if (leader.empty() || leader == c.sp.uuid) return {ERR_TRANSITION_NOT_AVAILABLE, {}};
        set_transport_state(c.sp, "STOPPED", c.now);
        s.group_coordinator = leader;
        s.current_uri = uri;
        s.current_uri_metadata = metadata;
        return {};
    }
    if (uri.starts_with("x-rincon-queue:")) {
        // Another speaker's queue: the mark of a stale uuid.
        if (uri != queue_uri(c.sp)) return {ERR_ILLEGAL_MIME_TYPE, {}};
        // Stopping comes before select_track so that the clock is off when the new track is
        // chosen; the track then stays at position zero until Play.
        set_transport_state(c.sp, "STOPPED", c.now);
        // Selecting its own queue also takes a follower out of its group; the same holds for a
        // direct stream below.
        s.group_coordinator.clear();
        s.current_uri = uri;
        s.current_uri_metadata = metadata;
        select_track(c.sp, s.queue.empty() ? 0 : 1, c.now);
        return {};
    }
    set_transport_state(c.sp, "STOPPED", c.now);
    s.group_coordinator.clear();
    s.current_uri = uri;
    s.current_uri_metadata = metadata;
    // A stream has no queue entry, so the number is 0 and the URI itself serves as the track. The
    // queue is left alone and can be selected again later.
    s.track_number = 0;
    s.track_uri = uri;
    s.track_metadata.clear();
    s.track_duration = "0:00:00";
    s.position_ms = 0;
    return {};
}

Result remove_all_tracks(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    c.sp.state.queue.clear();
    // The transport is touched only when the queue is its source; a stream goes on playing while
    // the queue is emptied. The queue is cleared first, and track 0 then clears the now-playing
    // fields.
    if (plays_queue(c.sp)) {
        set_transport_state(c.sp, "STOPPED", c.now);
        select_track(c.sp, 0, c.now);
    }
    return {};
}

Result add_uri_to_queue(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto uri = arg(c, "EnqueuedURI").value_or("");
    auto desired = parse_int(arg(c, "DesiredFirstTrackNumberEnqueued").value_or(""));
    // EnqueueAsNext has to be present, but its value plays no part in where the entry goes.
    // DesiredFirstTrackNumberEnqueued alone decides that.
    if (uri.empty() || !desired || *desired < 0 || !arg(c, "EnqueueAsNext")) return {ERR_INVALID_ARGS, {}};
    auto& q = c.sp.state.queue;
    // Turns the 1-based track number into an insertion index, with 0 or a number past the end
    // meaning append. For a queue of three, 2 gives index 1 and the answer 2, while 0 or 9 gives
    // index 3 and the answer 4.
    std::size_t at = *desired == 0 || static_cast<std::size_t>(*desired) > q.size()
                         ? q.size()
                         : static_cast<std::size_t>(*desired - 1);
    q.insert(q.begin() + static_cast<std::ptrdiff_t>(at),
             QueueEntry{std::string(uri), std::string(arg(c, "EnqueuedURIMetaData").value_or(""))});
    return {0, element("FirstTrackNumberEnqueued", std::to_string(at + 1)) + element("NumTracksAdded", "1") +
                   element("NewQueueLength", std::to_string(q.size()))};
}

Result set_play_mode(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto mode = arg(c, "NewPlayMode").value_or("");
    // Names must match exactly, including case. The mode is only recorded here: step goes through
    // the queue in order even under SHUFFLE.
    for (std::string_view known :
         {"NORMAL", "REPEAT_ALL", "REPEAT_ONE", "SHUFFLE_NOREPEAT", "SHUFFLE", "SHUFFLE_REPEAT_ONE"}) {
        if (mode == known) {
            c.sp.state.play_mode = std::string(mode);
            return {};
        }
    }
    return {ERR_PLAY_MODE_NOT_SUPPORTED, {}};
}

Result set_crossfade_mode(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto m = arg(c, "CrossfadeMode");
    if (m != std::optional<std::string_view>("0") && m != std::optional<std::string_view>("1"))
        return {ERR_INVALID_ARGS, {}};
    c.sp.state.crossfade = *m == "1";
    return {};
}

Result become_standalone(Call& c) {
    if (int e = check_instance(c, false)) return {e, {}};
    auto& s = c.sp.state;
    // A speaker that leads already is left as it is, playback included, yet still gets a
    // successful answer. A former follower returns to its own queue, stopped, with the first entry
    // selected if there is one.
    if (follows(c.sp)) {
        set_transport_state(c.sp, "STOPPED", c.now);
        s.group_coordinator.clear();
        s.current_uri = queue_uri(c.sp);
        s.current_uri_metadata.clear();
        select_track(c.sp, s.queue.empty() ? 0 : 1, c.now);
    }
    return {0, element("DelegatedGroupCoordinatorID", "") + element("NewGroupID", c.sp.uuid + ":1")};
}

// --- ContentDirectory

Result browse(Call& c) {
    auto object = arg(c, "ObjectID");
    auto flag = arg(c, "BrowseFlag");
    // StartingIndex and RequestedCount must be present but are not read, because with no items
    // every page is the same empty one.
    if (!object || !arg(c, "StartingIndex") || !arg(c, "RequestedCount") ||
        (flag != std::optional<std::string_view>("BrowseDirectChildren") &&
         flag != std::optional<std::string_view>("BrowseMetadata")))
        return {ERR_INVALID_ARGS, {}};
    // An empty library: My Sonos favourites and Sonos playlists exist and hold nothing.
    if (*object != "FV:2" && *object != "SQ:") return {ERR_NO_SUCH_OBJECT, {}};
    return {0, element("Result", std::string(DIDL_OPEN) + "</DIDL-Lite>") + element("NumberReturned", "0") +
                   element("TotalMatches", "0") + element("UpdateID", "1")};
}

// --- ZoneGroupTopology

Result get_zone_group_state(Call& c) {
    // Builds one group for each speaker that leads, then goes through all speakers again to gather
    // its members. A speaker whose coordinator is not among the leaders appears in no group.
    std::string groups;
    for (const auto& leader : c.h.speakers) {
        if (follows(*leader)) continue;
        std::string members;
        for (const auto& m : c.h.speakers) {
            // The leader's own coordinator field is empty, so it would fail the uuid comparison;
            // comparing the pointers is what puts it into its own group.
            if (m.get() != leader.get() && m->state.group_coordinator != leader->uuid) continue;
            members += "<ZoneGroupMember UUID=\"" + sim_xml_escape(m->uuid) + "\" Location=\"http://" +
                       m->address + ":1400/xml/device_description.xml\" ZoneName=\"" +
                       sim_xml_escape(m->state.room_name) + "\"/>";
        }
        groups += "<ZoneGroup Coordinator=\"" + sim_xml_escape(leader->uuid) + "\" ID=\"" +
                  sim_xml_escape(leader->uuid) + ":1\">" + members + "</ZoneGroup>";
    }
    std::string state = "<ZoneGroupState><ZoneGroups>" + groups +
                        "</ZoneGroups><VanishedDevices></VanishedDevices>"
                        "</ZoneGroupState>";
    // The state is a document carried as text, so element escapes it a second time. Names inside
    // it were escaped once already: "&" in a room name arrives as "&amp;amp;" and needs two rounds
    // of unescaping.
    return {0, element("ZoneGroupState", state)};
}

const std::vector<SoapRoute>& soap_routes() {
    // Built on the first call and not changed afterwards, so the pointer to a row that soap_reply
    // keeps stays valid.
    static const std::vector<SoapRoute> routes = {
        {RENDERING_CONTROL_PATH, RENDERING_CONTROL_URN, "GetVolume", get_volume},
        {RENDERING_CONTROL_PATH, RENDERING_CONTROL_URN, "SetVolume", set_volume},
        {RENDERING_CONTROL_PATH, RENDERING_CONTROL_URN, "GetMute", get_mute},
        {RENDERING_CONTROL_PATH, RENDERING_CONTROL_URN, "SetMute", set_mute},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "GetTransportInfo", get_transport_info},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "GetPositionInfo", get_position_info},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "GetMediaInfo", get_media_info},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Play", play},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Pause", pause},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Stop", stop},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Next", [](Call& c) { return step(c, +1); }},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Previous", [](Call& c) { return step(c, -1); }},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "Seek", seek},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "SetAVTransportURI", set_av_transport_uri},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "RemoveAllTracksFromQueue", remove_all_tracks},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "AddURIToQueue", add_uri_to_queue},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "SetPlayMode", set_play_mode},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "SetCrossfadeMode", set_crossfade_mode},
        {AV_TRANSPORT_PATH, AV_TRANSPORT_URN, "BecomeCoordinatorOfStandaloneGroup", become_standalone},
        {CONTENT_DIRECTORY_PATH, CONTENT_DIRECTORY_URN, "Browse", browse},
        {ZONE_GROUP_TOPOLOGY_PATH, ZONE_GROUP_TOPOLOGY_URN, "GetZoneGroupState", get_zone_group_state},
    };
    return routes;
}

// Drops a namespace prefix, so "u:Play" and "Play" are the same to the simulator whichever prefix
// the client picked. The view points into the name passed in and lasts only as long as that.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string node_text(pugi::xml_node n) {
    std::string out;
    // Text can be split over several plain and CDATA nodes, so all of them are joined. Child
    // elements are skipped: metadata has to arrive escaped or in CDATA to be seen here.
    for (auto child : n.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    return out;
}

// Routes by header first, then checks that the body names the same action, collects the arguments
// and runs the handler. An unknown action or a body that disagrees with the header gives 401; a
// body that is not well-formed XML gives 402.
Reply soap_reply(Household& h, SpeakerData& sp, const ParsedRequest& req) {
    auto hash = req.soap_action.find('#');
    if (hash == std::string::npos) return upnp_fault(ERR_INVALID_ACTION);
    // Both views point into the request, which outlives them here. The URN is compared exactly, so
    // the header value must have no quotes left around it by this point.
    std::string_view urn = std::string_view(req.soap_action).substr(0, hash);
    std::string_view action = std::string_view(req.soap_action).substr(hash + 1);
    const SoapRoute* route = nullptr;
    for (const auto& r : soap_routes())
        if (r.path == req.path && r.urn == urn && r.action == action) route = &r;
    if (!route) return upnp_fault(ERR_INVALID_ACTION);

    pugi::xml_document doc;
    if (!doc.load_buffer(req.body.data(), req.body.size())) return upnp_fault(ERR_INVALID_ARGS);
    auto body = doc.select_node("/*[local-name()='Envelope']/*[local-name()='Body']").node();
    // Skips comments and text to reach the first element. If Envelope or Body is missing, pugixml
    // hands back a null node, the search finds nothing, and the check below answers 401.
    auto call_element = body.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    if (!call_element || local_name(call_element.name()) != action) return upnp_fault(ERR_INVALID_ACTION);
    Args args;
    for (auto a : call_element.children())
        if (a.type() == pugi::node_element) args.emplace(std::string(local_name(a.name())), node_text(a));

    Call call{h, sp, args, Clock::now()};
    Result result = route->handler(call);
    if (result.fault) return upnp_fault(result.fault);
    return Reply{200, "text/xml; charset=\"utf-8\"", soap_answer_body(urn, action, result.children)};
}

// Built from the current state, so a changed room name shows up in the next fetch. The embedded
// MediaRenderer carries the speaker's UDN with "_MR" added.
Reply description_reply(const SpeakerData& sp) {
    const auto& s = sp.state;
    std::string body =
        R"(<?xml version="1.0" encoding="utf-8" ?><root xmlns="urn:schemas-upnp-org:device-1-0">)"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:ZonePlayer:1</deviceType>" +
        element("friendlyName", sp.address + " - Simulated Speaker") +
        element("manufacturer", "Pellax Simulation") + element("modelName", "Simulated Speaker") +
        element("roomName", s.room_name) + element("UDN", s.udn) +
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>" +
        element("UDN", s.udn + "_MR") + "</device></deviceList></device></root>";
    return Reply{200, "text/xml; charset=\"utf-8\"", std::move(body)};
}

}  // namespace

namespace sim_detail {

// Returns null when no speaker has the uuid. The pointer is borrowed from the household, which
// keeps ownership.
SpeakerData* Household::find_by_uuid(std::string_view uuid) const {
    for (const auto& s : speakers)
        if (s->uuid == uuid) return s.get();
    return nullptr;
}

// The stored position plus the time since the clock started, if it is running: 60000 stored and
// five seconds of play give 65000. It is not capped at the track's length, and reading it changes
// nothing.
std::int64_t position_now(const SpeakerData& sp, Clock::time_point now) {
    auto ms = sp.state.position_ms;
    if (sp.playing_since)
        ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - *sp.playing_since).count();
    return ms;
}

void set_transport_state(SpeakerData& sp, std::string_view state, Clock::time_point now) {
    // The elapsed time has to be saved before the clock is reset, or it would be lost. This also
    // makes a second PLAYING harmless to the position: the time so far is added and the clock
    // starts afresh.
    sp.state.position_ms = position_now(sp, now);
    sp.state.transport_state = std::string(state);
    // With position_advances off the speaker reports PLAYING while its position stands still,
    // which gives a test a fixed value to compare with.
    if (state == "PLAYING" && sp.state.position_advances)
        sp.playing_since = now;
    else
        sp.playing_since.reset();
}

// UPnP reports a failed action as HTTP 500 with a SOAP fault, the numeric code sitting in the
// detail part. Client code has to read the body to tell one refusal from another.
Reply upnp_fault(int error_code) {
    std::string body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
        R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>)"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
        std::to_string(error_code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return Reply{500, "text/xml; charset=\"utf-8\"", std::move(body)};
}

Reply model_reply(Household& h, SpeakerData& sp, const ParsedRequest& req) {
    // Asked first, so an extra reply takes precedence over the whole model, even for methods and
    // paths refused below.
    if (auto extra = extra_reply(h, sp, req)) return std::move(*extra);
    if (req.method == "POST") return soap_reply(h, sp, req);
    if (req.method != "GET") return Reply{405, "text/html", ""};
    if (req.path == DESCRIPTION_PATH) return description_reply(sp);
    return Reply{404, "text/html", "<html><body>404 Not Found</body></html>"};
}

}  // namespace sim_detail

// --- Building blocks

std::string sim_xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// Writes one item as a full DIDL-Lite document. Empty optional fields are left out altogether
// rather than written as empty elements, so a client sees them as missing; title and class are
// always there.
std::string track_didl(const Track& t, std::string_view id) {
    std::string item = std::string(DIDL_OPEN) + "<item id=\"" + sim_xml_escape(id) +
                       "\" parentID=\"-1\" restricted=\"true\">";
    item += "<res protocolInfo=\"sonos.com-http:*:audio/mpeg:*\"";
    if (!t.duration.empty()) item += " duration=\"" + sim_xml_escape(t.duration) + "\"";
    item += ">" + sim_xml_escape(t.uri) + "</res>";
    if (!t.stream_content.empty()) item += element("r:streamContent", t.stream_content);
    if (!t.art_uri.empty()) item += element("upnp:albumArtURI", t.art_uri);
    item += element("dc:title", t.title) + element("upnp:class", t.upnp_class);
    if (!t.artist.empty()) item += element("dc:creator", t.artist);
    if (!t.album.empty()) item += element("upnp:album", t.album);
    return item + "</item></DIDL-Lite>";
}

// Inserts the children unescaped, so they must be well-formed XML already, as element produces.
// The response element takes the action's name plus "Response" in the namespace of the service
// called.
std::string soap_answer_body(std::string_view urn, std::string_view action, std::string_view children) {
    std::string body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
        R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)";
    body += action;
    body += "Response xmlns:u=\"";
    body += urn;
    body += "\">";
    body += children;
    body += "</u:";
    body += action;
    body += "Response></s:Body></s:Envelope>";
    return body;
}

std::string default_uuid(std::string_view address) {
    // RINCON_ + a MAC-like 12 hex digits from the address + 01400, the shape real speakers use.
    std::uint32_t v = 0;
    unsigned parts[4] = {0, 0, 0, 0};
    // The copy gives sscanf the terminating zero that a string_view does not promise.
    if (std::sscanf(std::string(address).c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2],
                    &parts[3]) == 4) {
        v = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF);
    } else {
        v = static_cast<std::uint32_t>(std::hash<std::string_view>{}(address));
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "RINCON_0E58%08X01400", v);
    return buf;
}

namespace scenario {

Track sample_track() {
    Track t;
    t.uri = "x-file-cifs://nas/Music/Studio%20Takes/01%20Opening.flac";
    t.title = "Opening Theme";
    t.artist = "The Faders";
    t.album = "Studio Takes";
    // The track's URI is percent-encoded again as a query value, which is why "%20" shows up as
    // "%2520".
    t.art_uri = "/getaa?s=1&u=x-file-cifs%3a%2f%2fnas%2fMusic%2fStudio%2520Takes%2f01%2520Opening.flac";
    t.duration = "0:03:25";
    return t;
}

Track sample_station_stream() {
    Track t;
    t.uri = "x-sonosapi-stream:s24896?sid=254&flags=8224&sn=0";
    t.title = "s24896";
    t.upnp_class = "object.item";
    // With no duration, track_didl leaves the attribute out and didl_duration falls back to
    // "0:00:00", as for a live stream.
    t.duration.clear();
    return t;
}

namespace {
// Makes the speaker lead its own group with a single queue entry, one minute in. The now-playing
// fields repeat that entry's values by hand, so they must be kept in step with it.
void queue_of_one(Speaker& s, const Track& track, std::string_view state) {
    std::string uuid = s.uuid();
    std::string metadata = track_didl(track);
    s.update([&](SpeakerState& st) {
        st.group_coordinator.clear();
        st.queue = {QueueEntry{track.uri, metadata}};
        st.track_number = 1;
        // Has to have the same form as queue_uri, because plays_queue compares the whole text;
        // otherwise Next, Previous and seeking by track would be refused.
        st.current_uri = "x-rincon-queue:" + uuid + "#0";
        st.current_uri_metadata.clear();
        st.track_uri = track.uri;
        st.track_metadata = metadata;
        st.track_duration = track.duration.empty() ? "0:00:00" : track.duration;
        st.position_ms = 60000;
        st.transport_state = std::string(state);
    });
}
}  // namespace

void playing(Speaker& s, const Track& track) {
    queue_of_one(s, track, "PLAYING");
}

void paused(Speaker& s, const Track& track) {
    queue_of_one(s, track, "PAUSED_PLAYBACK");
}

// Uses two sets of metadata: the station's name and logo go with the current URI, the text now on
// air goes with the track. The track's own title is only the stream id, so a client has to take
// the station name from the former.
void radio(Speaker& s, std::string_view station, std::string_view stream_text) {
    Track stream = sample_station_stream();
    stream.stream_content = std::string(stream_text);
    Track source;
    source.uri = stream.uri;
    source.title = std::string(station);
    source.upnp_class = "object.item.audioItem.audioBroadcast";
    source.art_uri = "http://cdn.radio.example/logos/s24896.png";
    source.duration.clear();
    std::string source_metadata = track_didl(source, "R:0/0/0");
    std::string track_metadata = track_didl(stream);
    s.update([&](SpeakerState& st) {
        st.group_coordinator.clear();
        st.track_number = 1;
        st.current_uri = stream.uri;
        st.current_uri_metadata = source_metadata;
        st.track_uri = stream.uri;
        st.track_metadata = track_metadata;
        st.track_duration = "0:00:00";
        // Reported as 0:02:12, even though the stream has no duration.
        st.position_ms = 132000;
        st.transport_state = "PLAYING";
    });
}

// Sets the same link that an accepted "x-rincon:" URI would. The follower's own state is STOPPED,
// but GetTransportInfo answers with the leader's state as long as the leader is found in the
// household.
void follow(Speaker& follower, const Speaker& leader) {
    std::string coordinator = leader.uuid();
    follower.update([&](SpeakerState& st) {
        st.group_coordinator = coordinator;
        st.current_uri = "x-rincon:" + coordinator;
        st.current_uri_metadata.clear();
        st.transport_state = "STOPPED";
    });
}

}  // namespace scenario

}  // namespace pellax_testing
