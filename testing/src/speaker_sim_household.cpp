// The household extensions of the speaker simulator: the My Sonos library with paging, cover art, topology
// roles, and playlists that expand to their tracks when queued.
#include "pellax_testing/speaker_sim_household.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <random>
#include <pugixml.hpp>

#include "speaker_sim_model.hpp"

namespace pellax_testing {

namespace sim_detail {

// The route by which the free functions in here reach household_ and data_, so the setters at the
// end can start from a public SpeakerSim or Speaker.
struct Access {
    static Household& of(SpeakerSim& sim) { return *sim.household_; }
    static const SpeakerData* data(const Speaker& s) { return s.data_; }
};

// The defaults stand for a speaker with no entry in the roles map: visible and tied to no host.
// host is compared by address in topology() and matters only for a satellite.
struct Role {
    MemberRole role = MemberRole::Visible;
    const SpeakerData* host = nullptr;
};

// Created on first use by extras_of(), so a household that never asked for an extension has a null
// extras pointer and extra_reply() leaves its POST requests to the caller.
struct HouseholdExtras {
    std::optional<Library> library;
    // Keyed by the address of the speaker's data, so an entry holds only as long as that object
    // stays where it is.
    std::map<const SpeakerData*, Role> roles;
    bool live = false;  // play_live: tracks end and the next one follows; covers differ
};

}  // namespace sim_detail

using namespace sim_detail;

namespace {

constexpr std::string_view AV_TRANSPORT_URN = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::string_view CONTENT_DIRECTORY_URN = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr std::string_view ZONE_GROUP_TOPOLOGY_URN = "urn:schemas-upnp-org:service:ZoneGroupTopology:1";
// Declares every prefix the row builders write: dc, upnp, r and the default namespace. A row that
// uses another prefix needs its declaration added here, or the Result is no longer
// namespace-correct XML.
constexpr std::string_view DIDL_OPEN =
    R"(<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/")"
    R"( xmlns:r="urn:schemas-rinconnetworks-com:metadata-1-0/" xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/">)";
constexpr std::string_view DIDL_CLOSE = "</DIDL-Lite>";
constexpr std::string_view FAVORITES_ID = "FV:2";
constexpr std::string_view PLAYLISTS_ID = "SQ:";

constexpr int ERR_INVALID_ARGS = 402;
constexpr int ERR_NO_SUCH_OBJECT = 701;
constexpr int ERR_INVALID_INSTANCE_ID = 718;

constexpr char ART_PNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02"
    "\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x12\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xc0\x00\xc2\x0c\xff\x41"
    "\x00"
    "\x00\x26\xe8\x06\xfa\x12\x40\x5f\xcc\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

using Args = std::map<std::string, std::string, std::less<>>;

// Escapes the text but not the name. Passing finished XML as text is deliberate in browse_page()
// and topology(): SOAP carries those documents as a string, so their markup has to be escaped once
// more.
std::string element(std::string_view name, std::string_view text) {
    return "<" + std::string(name) + ">" + sim_xml_escape(text) + "</" + std::string(name) + ">";
}

// Cuts at the last colon, so "u:Browse" gives "Browse" and a name without a prefix comes back
// whole. The result points into the argument.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The arguments of a SOAP request by local name; absent when the body is not a SOAP call.
std::optional<Args> soap_args(std::string_view body) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
    // Matching on local-name() accepts any prefix the client chose for the SOAP envelope. When
    // nothing matches, the null node carries through to the check on call.
    auto envelope_body = doc.select_node("/*[local-name()='Envelope']/*[local-name()='Body']").node();
    auto call = envelope_body.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    if (!call) return std::nullopt;
    Args args;
    for (auto a : call.children()) {
        if (a.type() != pugi::node_element) continue;
        std::string text;
        // Joins the direct text and CDATA pieces, since one value may be split into several nodes.
        // Nested elements add nothing.
        for (auto t : a.children())
            if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
        // emplace keeps the first value when an argument is repeated.
        args.emplace(std::string(local_name(a.name())), std::move(text));
    }
    return args;
}

// Accepts only a complete decimal number in range: "12a", "-1", " 1", an empty string and
// 4294967296 all give nullopt. The comparison of end with the end of the text is what rejects
// trailing characters.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Takes what follows the '#' in the SOAPAction value, so "urn:x#Browse" gives "Browse"; without a
// '#' the result is empty and matches no action. The view points into req and must not outlive it.
// Quotes are not stripped here.
std::string_view action_of(const ParsedRequest& req) {
    auto hash = req.soap_action.find('#');
    return hash == std::string::npos ? std::string_view()
                                     : std::string_view(req.soap_action).substr(hash + 1);
}

std::string_view urn_of(const ParsedRequest& req) {
    auto hash = req.soap_action.find('#');
    return hash == std::string::npos ? std::string_view() : std::string_view(req.soap_action).substr(0, hash);
}

Reply soap_ok(std::string_view urn, std::string_view action, std::string_view children) {
    return Reply{200, "text/xml; charset=\"utf-8\"", soap_answer_body(urn, action, children)};
}

// The optional fields are left out when empty rather than written as empty elements, so a client
// sees a track without artist, album, art or duration as one that lacks them.
std::string track_item(const Track& t, std::string_view id, std::string_view parent) {
    std::string item = "<item id=\"" + sim_xml_escape(id) + "\" parentID=\"" + sim_xml_escape(parent) +
                       "\" restricted=\"true\"><res protocolInfo=\"x-file-cifs:*:audio/flac:*\"";
    if (!t.duration.empty()) item += " duration=\"" + sim_xml_escape(t.duration) + "\"";
    item += ">" + sim_xml_escape(t.uri) + "</res>";
    if (!t.art_uri.empty()) item += element("upnp:albumArtURI", t.art_uri);
    item += element("dc:title", t.title) + element("upnp:class", t.upnp_class);
    if (!t.artist.empty()) item += element("dc:creator", t.artist);
    if (!t.album.empty()) item += element("upnp:album", t.album);
    return item + "</item>";
}

std::string playlist_container(const Playlist& p) {
    return "<container id=\"" + sim_xml_escape(p.id) + "\" parentID=\"SQ:\" restricted=\"true\">" +
           element("dc:title", p.title) + element("upnp:class", "object.container.playlistContainer") +
           "<res protocolInfo=\"file:*:audio/mpegurl:*\">" + sim_xml_escape(p.uri) + "</res></container>";
}

// One page of a list of rows, as Browse answers it.
Reply browse_page(const Library& lib, const std::vector<std::string>& rows, std::uint32_t total,
                  std::uint32_t start, std::uint32_t requested) {
    // A RequestedCount of 0 asks for as many rows as possible, which here means page_cap. A larger
    // request is cut to the cap, so a client has to go by NumberReturned: asking for 500 with a
    // cap of 100 returns at most 100.
    std::uint32_t count = requested == 0 ? lib.page_cap : std::min(requested, lib.page_cap);
    std::string didl(DIDL_OPEN);
    std::uint32_t returned = 0;
    // A start at or past the end runs no iteration and yields a valid empty page, not a fault.
    for (std::uint32_t i = start; i < rows.size() && returned < count; ++i, ++returned) didl += rows[i];
    didl += DIDL_CLOSE;
    std::string children = element("Result", didl) + element("NumberReturned", std::to_string(returned));
    // Only TotalMatches varies by mode; the rows and NumberReturned stay truthful, so a client can
    // be tested against a total it must not rely on.
    switch (lib.total) {
        case TotalMatches::Exact:
            children += element("TotalMatches", std::to_string(total));
            break;
        case TotalMatches::Omitted:
            break;
        case TotalMatches::Zero:
            children += element("TotalMatches", "0");
            break;
        case TotalMatches::NotANumber:
            children += element("TotalMatches", "abc");
            break;
        case TotalMatches::Inflated:
            // Far above the real count even for an empty list: 3 rows are reported as 1030, none
            // as 1000.
            children += element("TotalMatches", std::to_string(total * 10 + 1000));
            break;
    }
    children += element("UpdateID", "1");
    return soap_ok(CONTENT_DIRECTORY_URN, "Browse", children);
}

std::optional<Reply> browse(const Library& lib, const Args& args) {
    auto object = args.find("ObjectID");
    // A missing argument becomes an empty string, which parse_u32() refuses, so absent and
    // malformed numbers both end in the invalid-arguments fault below. The temporary string lives
    // until the call returns, and only the number is kept.
    auto start = parse_u32(args.count("StartingIndex") ? args.find("StartingIndex")->second : "");
    auto requested = parse_u32(args.count("RequestedCount") ? args.find("RequestedCount")->second : "");
    if (object == args.end() || !start || !requested) return upnp_fault(ERR_INVALID_ARGS);
    const std::string& id = object->second;
    std::vector<std::string> rows;
    // The endless lists are tested before the stored ones and so replace them. Rows are made up
    // from StartingIndex onwards: start 100 and count 2 give "Endless 100" and "Endless 101", and
    // no start index ever reaches an end.
    if (id == FAVORITES_ID && lib.endless_favorites) {
        std::uint32_t count = *requested == 0 ? lib.page_cap : std::min(*requested, lib.page_cap);
        for (std::uint32_t i = 0; i < count; ++i)
            rows.push_back(favorite_item(Favorite{"Endless " + std::to_string(*start + i),
                                                  "x-endless:" + std::to_string(*start + i),
                                                  {},
                                                  {},
                                                  {}},
                                         *start + i));
        // The rows already are the requested page, so start is 0 here; passing the client's own
        // index would skip them. The total is given as 0 because an endless list has no count.
        return browse_page(lib, rows, 0, 0, count);
    }
    // The "SQ:E" prefix ties the two levels together: browsing the playlist root hands out ids
    // such as "SQ:E5", and browsing one of those lands here again for its tracks. Other ids still
    // go to the stored lists below.
    if (lib.endless_playlists && (id == PLAYLISTS_ID || id.starts_with("SQ:E"))) {
        std::uint32_t count = *requested == 0 ? lib.page_cap : std::min(*requested, lib.page_cap);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(*start + i);
            if (id == PLAYLISTS_ID) {
                rows.push_back(
                    playlist_container(Playlist{"SQ:E" + n, "Endless " + n, "x-endless:" + n, {}}));
            } else {
                Track t;
                t.uri = "x-endless:" + id + "/" + n;
                t.title = "Endless track " + n;
                rows.push_back(track_item(t, id + "/" + n, id));
            }
        }
        return browse_page(lib, rows, 0, 0, count);
    }
    // The stored lists are built in full and then cut to a page, so that browse_page() gets the
    // size of the whole list as the total. Row ids count from 1, although the vectors count from
    // 0.
    if (id == FAVORITES_ID) {
        for (std::size_t i = 0; i < lib.favorites.size(); ++i)
            rows.push_back(favorite_item(lib.favorites[i], i + 1));
    } else if (id == PLAYLISTS_ID) {
        for (const auto& p : lib.playlists) rows.push_back(playlist_container(p));
    } else {
        auto p = std::find_if(lib.playlists.begin(), lib.playlists.end(),
                              [&](const Playlist& x) { return x.id == id; });
        // Only an unknown id is a fault. A known playlist without tracks is answered with an empty
        // page.
        if (p == lib.playlists.end()) return upnp_fault(ERR_NO_SUCH_OBJECT);
        for (std::size_t i = 0; i < p->tracks.size(); ++i)
            rows.push_back(track_item(p->tracks[i], p->id + "/" + std::to_string(i + 1), p->id));
    }
    return browse_page(lib, rows, static_cast<std::uint32_t>(rows.size()), *start, *requested);
}

// A queued playlist expands to its tracks, so a start-track seek has tracks to go to.
std::optional<Reply> add_playlist_to_queue(const Library& lib, SpeakerData& sp, const Args& args) {
    auto uri = args.find("EnqueuedURI");
    // Returning nullopt means the request is not for a library playlist, and extra_reply() passes
    // that on so the caller can handle it.
    if (uri == args.end()) return std::nullopt;
    // A playlist with an empty URI cannot be queued; without that test an empty EnqueuedURI would
    // match it.
    auto p = std::find_if(lib.playlists.begin(), lib.playlists.end(),
                          [&](const Playlist& x) { return !x.uri.empty() && x.uri == uri->second; });
    if (p == lib.playlists.end()) return std::nullopt;
    // Checked only once the URI is known to name a playlist, so a wrong InstanceID with any other
    // URI is still left to the caller.
    auto instance = args.find("InstanceID");
    if (instance == args.end() || instance->second != "0") return upnp_fault(ERR_INVALID_INSTANCE_ID);
    auto& q = sp.state.queue;
    // Taken before the tracks are appended, and counted from 1. With 3 entries queued and a
    // playlist of 2 tracks the answer is first 4, added 2, new length 5.
    auto first = q.size() + 1;
    for (std::size_t i = 0; i < p->tracks.size(); ++i)
        q.push_back(
            QueueEntry{p->tracks[i].uri, track_didl(p->tracks[i], p->id + "/" + std::to_string(i + 1))});
    return soap_ok(AV_TRANSPORT_URN, "AddURIToQueue",
                   element("FirstTrackNumberEnqueued", std::to_string(first)) +
                       element("NumTracksAdded", std::to_string(p->tracks.size())) +
                       element("NewQueueLength", std::to_string(q.size())));
}

std::string member_attributes(const SpeakerData& m) {
    return "UUID=\"" + sim_xml_escape(m.uuid) + "\" Location=\"http://" + m.address +
           ":1400/xml/device_description.xml\" ZoneName=\"" + sim_xml_escape(m.state.room_name) + "\"";
}

// Builds the groups from the state of each speaker: one with an empty group_coordinator leads a
// group, and the others join the leader whose uuid they name. Satellites are never members
// themselves; they are nested inside the member that hosts them, so one whose host is not listed
// does not appear at all.
Reply topology(const Household& h, const HouseholdExtras& x) {
    auto role_of = [&](const SpeakerData* s) {
        auto it = x.roles.find(s);
        return it == x.roles.end() ? Role{} : it->second;
    };
    std::string groups;
    for (const auto& leader : h.speakers) {
        // A satellite may have an empty group_coordinator too, and without this test it would show
        // up as a group of its own.
        if (!leader->state.group_coordinator.empty() || role_of(leader.get()).role == MemberRole::Satellite)
            continue;
        std::string members;
        for (const auto& m : h.speakers) {
            // The leader does not name itself as coordinator, so it is let in by address.
            if (m.get() != leader.get() && m->state.group_coordinator != leader->uuid) continue;
            auto role = role_of(m.get());
            if (role.role == MemberRole::Satellite) continue;
            members += "<ZoneGroupMember " + member_attributes(*m);
            if (role.role == MemberRole::Invisible) members += " Invisible=\"1\"";
            members += ">";
            for (const auto& s : h.speakers) {
                auto sr = role_of(s.get());
                if (sr.role == MemberRole::Satellite && sr.host == m.get())
                    members += "<Satellite " + member_attributes(*s) + " Invisible=\"1\"/>";
            }
            members += "</ZoneGroupMember>";
        }
        groups += "<ZoneGroup Coordinator=\"" + sim_xml_escape(leader->uuid) + "\" ID=\"" +
                  sim_xml_escape(leader->uuid) + ":1\">" + members + "</ZoneGroup>";
    }
    std::string state = "<ZoneGroupState><ZoneGroups>" + groups +
                        "</ZoneGroups><VanishedDevices></VanishedDevices>"
                        "</ZoneGroupState>";
    // The topology document goes through element() and so travels as escaped text inside the SOAP
    // answer.
    return soap_ok(ZONE_GROUP_TOPOLOGY_URN, "GetZoneGroupState", element("ZoneGroupState", state));
}

// "H:MM:SS" in milliseconds; 0 when it is not a duration.
std::int64_t hms_ms(std::string_view text) {
    // Each colon folds the finished field into the total, base 60. "0:03:25" has total 3 after the
    // second colon, then (3 * 60 + 25) * 1000 = 205000. Exactly two colons are required, and any
    // other character, such as a fraction's dot, gives 0.
    std::int64_t total = 0, part = 0;
    int fields = 0;
    for (char c : text) {
        if (c == ':') {
            total = total * 60 + part;
            part = 0;
            ++fields;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + (c - '0');
        } else {
            return 0;
        }
    }
    return fields == 2 ? (total * 60 + part) * 1000 : 0;
}

// A playing speaker whose track has ended moves on to the next one in its queue, as a real queue plays on.
void play_on(SpeakerData& sp, Clock::time_point now) {
    auto& s = sp.state;
    if (!sp.playing_since || s.queue.empty() || s.track_number == 0) return;
    auto position = position_now(sp, now);
    auto duration = hms_ms(s.track_duration);
    // An unknown duration reads as 0 and means the track never ends.
    if (duration <= 0 || position < duration) return;
    // Several tracks may have ended between two requests, so whole durations are subtracted until
    // the rest falls inside a track. With tracks of 200 s and 150 s and a position of 380 s, it
    // stops 30 s into the third. A track without a duration ends the loop.
    while (duration > 0 && position >= duration) {
        position -= duration;
        // track_number counts from 1, so the modulo gives the next track and wraps after the last:
        // in a queue of 5, track 2 leads to 3 and track 5 to 1.
        s.track_number = static_cast<std::uint32_t>(s.track_number % s.queue.size() + 1);
        const auto& e = s.queue[s.track_number - 1];
        s.track_uri = e.uri;
        s.track_metadata = e.metadata;
        // The next duration is read back from the queued metadata, as an entry holds only a URI
        // and its metadata. The search text is 10 characters long, so the value begins at at + 10
        // and runs to the closing quote.
        auto at = e.metadata.find("duration=\"");
        s.track_duration = at == std::string::npos ? "0:00:00"
                                                   : e.metadata.substr(at + 10, e.metadata.find('"', at + 10) - at - 10);
        duration = hms_ms(s.track_duration);
    }
    // The remaining position is measured at now, so the two are stored as a pair; changing only
    // one would make the position jump.
    s.position_ms = position;
    sp.playing_since = now;
}

// The bitwise CRC-32 that PNG uses. The mask 0 - (crc & 1) is all ones when the low bit is set and
// zero otherwise, which applies the polynomial without a branch. Inverting on entry and exit lets
// an earlier result be passed as crc to continue over more bytes. "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
    crc = ~crc;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG fields and the zlib checksum require: 200 becomes 00 00 00
// C8.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void png_chunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, while the CRC below covers the type and the data. A reader
    // rejects the chunk if the two are mixed up.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put_u32(out, crc32(body));
}

// Seeded text of real lengths: `min` to `max` words from a list.
std::string words(std::mt19937& rng, int min, int max) {
    static constexpr std::array<std::string_view, 24> WORDS = {
        "Midnight", "Harbour",  "Lights",   "of",        "the",      "Northern", "Electric", "Summer",
        "Remaster", "Version",  "Live",     "at",        "Montreux", "Orchestra", "Symphony", "No.",
        "Blue",     "Dreaming", "Festival", "Acoustic",  "Session",  "Radio",    "Edit",     "Deluxe"};
    // Both bounds are inclusive, hence the - 1 on the last index. Every draw advances the shared
    // generator, so adding or reordering calls changes all the text that follows for the same
    // seed.
    std::uniform_int_distribution<int> count(min, max), pick(0, static_cast<int>(WORDS.size()) - 1);
    std::string out;
    for (int i = count(rng); i > 0; --i) {
        if (!out.empty()) out += ' ';
        out += WORDS[static_cast<std::size_t>(pick(rng))];
    }
    return out;
}

// Encodes '%' as well, so text that is already encoded is encoded again: "spotify%3a" becomes
// "spotify%253a". That keeps a whole URI intact as a single query value. The unsigned char matters
// for isalnum and for the table index with bytes above 127.
std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// A track's metadata as a streaming service's queue entry reports it.
std::string live_didl(const Track& t) {
    return std::string(DIDL_OPEN) + R"(<item id="-1" parentID="-1" restricted="true">)" +
           R"(<res protocolInfo="sonos.com-spotify:*:audio/x-spotify:*" duration=")" + t.duration + "\">" +
           sim_xml_escape(t.uri) + "</res>" + element("upnp:albumArtURI", t.art_uri) + element("dc:title", t.title) +
           element("upnp:class", t.upnp_class) + element("dc:creator", t.artist) + element("upnp:album", t.album) +
           "</item>" + std::string(DIDL_CLOSE);
}

// Callers in here hold h.lock, since both the creation and the later write change shared state.
HouseholdExtras& extras_of(Household& h) {
    if (!h.extras) h.extras = std::make_shared<HouseholdExtras>();
    return *h.extras;
}

}  // namespace

namespace sim_detail {

// Gets the first look at a request; nullopt means the caller should answer it. It does not take
// h.lock itself, although it reads extras and may change the speaker's queue position.
std::optional<Reply> extra_reply(Household& h, SpeakerData& sp, const ParsedRequest& req) {
    const bool live = h.extras && h.extras->live;
    // Cover art is served even when no extension is in use. Matching "/getaa" alone or followed by
    // '?' keeps longer paths with the same beginning out.
    if (req.method == "GET" && (req.path == "/getaa" || req.path.starts_with("/getaa?")))
        return Reply{200, "image/png", live ? live_art(req.path) : std::string(sample_art())};
    // Runs before the request is examined, so an answer given by the caller also reflects the
    // track that should be playing by now.
    if (live) play_on(sp, Clock::now());
    if (req.method != "POST" || !h.extras) return std::nullopt;
    const auto& x = *h.extras;
    auto action = action_of(req);
    // With no roles set there is nothing to add to the plain topology, so the request is passed
    // on.
    if (action == "GetZoneGroupState" && urn_of(req) == ZONE_GROUP_TOPOLOGY_URN && !x.roles.empty())
        return topology(h, x);
    if (!x.library) return std::nullopt;
    if (action == "Browse" && urn_of(req) == CONTENT_DIRECTORY_URN) {
        auto args = soap_args(req.body);
        // A Browse that cannot be parsed is refused here, whereas an unparsable AddURIToQueue
        // below is left to the caller.
        if (!args) return upnp_fault(ERR_INVALID_ARGS);
        return browse(*x.library, *args);
    }
    if (action == "AddURIToQueue" && urn_of(req) == AV_TRANSPORT_URN) {
        auto args = soap_args(req.body);
        if (!args) return std::nullopt;
        return add_playlist_to_queue(*x.library, sp, *args);
    }
    return std::nullopt;
}

}  // namespace sim_detail

std::string_view sample_art() {
    // The image contains zero bytes, so its length has to come from the array; the - 1 drops the
    // terminator of the literal.
    return std::string_view(ART_PNG, sizeof ART_PNG - 1);
}

// index serves as both the id suffix and the ordinal. res_md is a document of its own, escaped
// here as text and once more when browse_page() wraps the rows in Result, so a client has to
// unescape it at each level.
std::string favorite_item(const Favorite& f, std::size_t index) {
    std::string item = "<item id=\"FV:2/" + std::to_string(index) +
                       "\" parentID=\"FV:2\" restricted=\"false\">" + element("dc:title", f.title) +
                       element("upnp:class", "object.itemobject.item.sonos-favorite") +
                       element("r:ordinal", std::to_string(index)) +
                       "<res protocolInfo=\"x-rincon-cpcontainer:*:*:*\">" + sim_xml_escape(f.uri) + "</res>";
    if (!f.art_uri.empty()) item += element("upnp:albumArtURI", f.art_uri);
    item += element("r:type", "instantPlay");
    if (!f.description.empty()) item += element("r:description", f.description);
    if (!f.res_md.empty()) item += element("r:resMD", f.res_md);
    return item + "</item>";
}

Library make_library(std::size_t favorites, std::size_t playlists, std::size_t tracks) {
    Library lib;
    // Numbered from 1, so the titles and URIs match the row ids that browse() hands out.
    for (std::size_t i = 1; i <= favorites; ++i) {
        Track source;
        source.uri = "x-sonosapi-stream:s" + std::to_string(1000 + i) + "?sid=254&flags=8224&sn=0";
        source.title = "Favourite " + std::to_string(i);
        source.upnp_class = "object.item.audioItem.audioBroadcast";
        source.duration.clear();
        lib.favorites.push_back(Favorite{source.title, source.uri, "/getaa?s=1&u=" + source.uri,
                                         "Radio station",
                                         track_didl(source, "F00092020s" + std::to_string(1000 + i))});
    }
    for (std::size_t p = 1; p <= playlists; ++p) {
        Playlist pl;
        pl.id = "SQ:" + std::to_string(p);
        pl.title = "Playlist " + std::to_string(p);
        // The number makes the URI unique, which add_playlist_to_queue() depends on: it picks the
        // first playlist whose URI matches.
        pl.uri = "file:///jffs/settings/savedqueues.rsq#" + std::to_string(p);
        for (std::size_t t = 1; t <= tracks; ++t) {
            Track tr;
            tr.uri = "x-file-cifs://nas/Music/P" + std::to_string(p) + "/T" + std::to_string(t) + ".flac";
            tr.title = "Track " + std::to_string(p) + "." + std::to_string(t);
            tr.artist = "Artist " + std::to_string(t % 7);
            tr.album = "Album " + std::to_string(p);
            tr.art_uri = "/getaa?s=1&u=" + tr.uri;
            // Single digits keep the H:MM:SS shape without padding: track 13 gets "0:03:11". The
            // fixed 1 before the last digit means even track 30, "0:00:10", has a duration above
            // zero.
            tr.duration = "0:0" + std::to_string(t % 10) + ":1" + std::to_string(t % 6);
            pl.tracks.push_back(std::move(tr));
        }
        lib.playlists.push_back(std::move(pl));
    }
    return lib;
}

void set_library(SpeakerSim& sim, Library library) {
    auto& h = Access::of(sim);
    // Replaces any earlier library as a whole, under the lock.
    std::lock_guard guard(h.lock);
    extras_of(h).library = std::move(library);
}

std::string live_art(std::string_view path) {
    constexpr std::uint32_t SIDE = 200;
    // The tint depends on the path alone: the same URL always gives the same image, and different
    // URLs nearly always give different colours.
    const auto tint = crc32(path);
    std::string ihdr;
    put_u32(ihdr, SIDE);
    put_u32(ihdr, SIDE);
    // The explicit length is needed because the literal holds zero bytes and would otherwise be
    // cut at the first one.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string raw;
    // Each row is one filter byte and 3 bytes per pixel: (200 * 3 + 1) * 200 = 120200 bytes.
    raw.reserve((SIDE * 3 + 1) * SIDE);
    for (std::uint32_t y = 0; y < SIDE; ++y) {
        raw += '\0';  // no filter
        for (std::uint32_t x = 0; x < SIDE; ++x) {
            raw += static_cast<char>((tint & 0xFF) ^ x);
            raw += static_cast<char>(((tint >> 8) & 0xFF) ^ y);
            raw += static_cast<char>(((tint >> 16) & 0xFF) ^ (x + y));
        }
    }
    // zlib stream of stored deflate blocks: no compression, so every cover costs the same to serve.
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes because its length field has 16 bits, so the 120200
    // bytes go out as blocks of 65535 and 54665.
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(65535, raw.size() - at));
        // The header byte is 1 only on the last block, which tells the decoder to stop. The length
        // follows, low byte first, and then its complement, which the decoder checks.
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, at, n);
    }
    // Adler-32 over the uncompressed bytes, not over the blocks. It closes the zlib stream, with b
    // in the upper half and high byte first.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(z, b << 16 | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", z);
    png_chunk(png, "IEND", "");
    return png;
}

// One generator feeds all speakers in turn, so what a speaker gets depends on the seed, the track
// count and its place in the list.
void play_live(SpeakerSim& sim, std::size_t tracks, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> seconds(120, 360);
    static constexpr std::string_view BASE62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::uniform_int_distribution<int> digit(0, 61);
    for (auto* speaker : sim.speakers()) {
        std::vector<QueueEntry> queue;
        std::vector<std::string> durations;
        // At least one track is always queued; an empty queue would make queue.size() - 1 wrap
        // around below.
        for (std::size_t i = 0; i < std::max<std::size_t>(tracks, 1); ++i) {
            std::string id;
            for (int k = 0; k < 22; ++k) id += BASE62[static_cast<std::size_t>(digit(rng))];
            Track t;
            t.uri = "x-sonos-spotify:spotify%3atrack%3a" + id + "?sid=12&flags=8224&sn=3";
            t.title = words(rng, 1, 4);
            t.artist = words(rng, 1, 3);
            t.album = words(rng, 1, 3);
            t.art_uri = "/getaa?s=1&u=" + percent_encode(t.uri);
            // Between 2 and 6 minutes, so one minute digit pair and a zero hour are enough: 205
            // becomes "0:03:25".
            const int d = seconds(rng);
            char duration[16];
            std::snprintf(duration, sizeof duration, "0:%02d:%02d", d / 60, d % 60);
            t.duration = duration;
            queue.push_back(QueueEntry{t.uri, live_didl(t)});
            durations.push_back(t.duration);
        }
        const auto first = std::uniform_int_distribution<std::size_t>(0, queue.size() - 1)(rng);
        // Starts somewhere inside the track and always before its end: for "0:03:25" the range is
        // 0 to 204999 ms.
        const auto into = std::uniform_int_distribution<std::int64_t>(0, hms_ms(durations[first]) - 1)(rng);
        const std::string uuid = speaker->uuid();
        speaker->update([&](SpeakerState& st) {
            // Clearing the coordinator makes every speaker the leader of its own group, playing
            // its own queue.
            st.group_coordinator.clear();
            st.queue = queue;
            // first is an index from 0, while track_number counts from 1. The track fields below
            // must describe the same entry, as play_on() starts from them.
            st.track_number = static_cast<std::uint32_t>(first + 1);
            st.current_uri = "x-rincon-queue:" + uuid + "#0";
            st.current_uri_metadata.clear();
            st.track_uri = queue[first].uri;
            st.track_metadata = queue[first].metadata;
            st.track_duration = durations[first];
            st.position_ms = into;
            st.position_advances = true;
            st.transport_state = "PLAYING";
        });
    }
    // The lock is taken only after the updates, so update() is never called while this function
    // holds it. Switching live on last means play_on() starts once every queue is in place.
    auto& h = Access::of(sim);
    std::lock_guard guard(h.lock);
    extras_of(h).live = true;
}

void set_member_role(SpeakerSim& sim, const Speaker& speaker, MemberRole role, const Speaker* host) {
    auto& h = Access::of(sim);
    std::lock_guard guard(h.lock);
    // A later call replaces the speaker's earlier role. Setting Visible still leaves an entry, so
    // topology requests continue to be answered by topology().
    extras_of(h).roles[Access::data(speaker)] = Role{role, host ? Access::data(*host) : nullptr};
}

}  // namespace pellax_testing
