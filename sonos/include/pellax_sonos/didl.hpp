// DIDL-Lite reader: media entries (tracks, favourites, playlists, stations) as BrowseItem rows, and the
// speakers' H:MM:SS durations. Pure: no I/O, no state, no diagnostics; unreadable input gives fewer rows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::didl {

// One media entry; fields in the order of its JSON keys.
struct BrowseItem {
    std::string id;
    std::string title;
    std::string artist;  // dc:creator
    std::string album;
    std::string upnpClass;
    std::string albumArtUri;
    std::string uri;  // the first res
    std::int64_t durationMs = 0;
    std::string metadata;  // the DIDL-Lite that plays this entry
    bool isContainer = false;

    bool operator==(const BrowseItem&) const = default;
};

// The start tag that opens an entry wrapped as a document of its own.
inline constexpr std::string_view DIDL_HEADER =
    R"(<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/")"
    R"( xmlns:r="urn:schemas-rinconnetworks-com:metadata-1-0/" xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/">)";

// The item and container children of the document element, in document order; [] for empty, white-space-only,
// malformed or DOCTYPE-bearing text.
std::vector<BrowseItem> parse_didl(std::string_view text);

// What a status shows of a track: fields of a row, as parse_didl_item reads them.
struct TrackFields {
    std::string title;
    std::string artist;  // dc:creator
    std::string album;
    std::string albumArtUri;
};

// What a status reads of a DIDL-Lite document, in one pass without a tree (a poll reads one for every zone).
struct TrackText {
    // Those fields of the first row parse_didl would give; absent when it gives none.
    std::optional<TrackFields> track;
    // The text of the first streamContent element at any depth: what a stream plays now. "" for none.
    std::string stream_content;
};
TrackText read_track(std::string_view text);

// One entry element of a parsed document.
BrowseItem parse_didl_item(const xml::Element& entry);

// "h:m:s" or "m:s" in ASCII digits (empty parts read as 0, no limit on minutes or seconds) in milliseconds;
// anything else, and any value too large for 64 bits, gives 0.
std::int64_t hms_to_ms(std::string_view text);

// The compact JSON object of a row, keys in field order; invalid UTF-8 replaced so it always serialises.
nlohmann::ordered_json browse_item_json(const BrowseItem& item);

}  // namespace pellax_sonos::didl
