#include "pellax_sonos/didl.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "pellax_core/text.hpp"

namespace pellax_sonos::didl {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Only direct children of the document element named exactly item or container are rows.
bool is_entry(const xml::Element& e) {
    return e.local_name() == "item" || e.local_name() == "container";
}

std::string child_text(const xml::Element& entry, std::string_view local) {
    auto c = entry.first_child(local);
    return c ? c.text() : std::string();
}

TrackFields track_fields(const xml::Element& entry) {
    return {child_text(entry, "title"), child_text(entry, "creator"), child_text(entry, "album"),
            child_text(entry, "albumArtURI")};
}

// One part of a duration: ASCII digits only, empty reads as 0; absent for anything else or a value over
// `limit`.
std::optional<std::uint64_t> duration_part(std::string_view part, std::uint64_t limit) {
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::vector<BrowseItem> parse_didl(std::string_view text) {
    std::vector<BrowseItem> rows;
    if (std::all_of(text.begin(), text.end(), is_white)) return rows;
    auto doc = xml::Document::parse(text);
    if (!doc) return rows;
    for (const auto& child : doc->root().children())
        if (is_entry(child)) rows.push_back(parse_didl_item(child));
    return rows;
}

TrackText read_track(std::string_view text) {
    // The entry is what is_entry and parse_didl take: a direct child of the document element.
    enum : std::size_t { ENTRY, TITLE, CREATOR, ALBUM, ART, STREAM, COUNT };
    static constexpr std::array<xml::Pick, COUNT> PICKS = {{
        {"item", "container", xml::Pick::TOP, false},
        {"title", "", ENTRY},
        {"creator", "", ENTRY},
        {"album", "", ENTRY},
        {"albumArtURI", "", ENTRY},
        {"streamContent"},
    }};
    std::array<xml::Picked, COUNT> out;
    TrackText read;
    if (!xml::read_texts(text, PICKS, out)) return read;
    if (out[ENTRY].found)
        read.track = TrackFields{std::move(out[TITLE].text), std::move(out[CREATOR].text),
                                 std::move(out[ALBUM].text), std::move(out[ART].text)};
    read.stream_content = std::move(out[STREAM].text);
    return read;
}

BrowseItem parse_didl_item(const xml::Element& entry) {
    BrowseItem item;
    item.upnpClass = child_text(entry, "class");
    if (auto res = entry.first_child("res")) {
        item.uri = res.text();
        if (auto duration = res.attribute("duration")) item.durationMs = hms_to_ms(*duration);
    }
    item.metadata = child_text(entry, "resMD");
    if (item.metadata.empty()) {
        auto source = entry.source();
        item.metadata.reserve(DIDL_HEADER.size() + source.size() + 12);
        item.metadata += DIDL_HEADER;
        item.metadata += source;
        item.metadata += "</DIDL-Lite>";
    }
    item.id = std::string(entry.attribute("id").value_or(""));
    auto track = track_fields(entry);
    item.title = std::move(track.title);
    item.artist = std::move(track.artist);
    item.album = std::move(track.album);
    item.albumArtUri = std::move(track.albumArtUri);
    item.isContainer = item.upnpClass.find("container") != std::string::npos;
    return item;
}

std::int64_t hms_to_ms(std::string_view text) {
    if (text.empty()) return 0;
    std::array<std::string_view, 4> parts;  // every poll reads two durations: no allocation
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        auto colon = text.find(':', start);
        parts[count++] =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
        if (count > 3) return 0;
    }
    if (count != 2 && count != 3) return 0;
    // Checked arithmetic throughout: a speaker's absurd duration must not overflow. The result fits an i64 in
    // ms.
    constexpr std::uint64_t MAX_SECONDS =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    std::uint64_t seconds = 0;
    const std::uint64_t weights[3] = {count == 3 ? 3600u : 60u, count == 3 ? 60u : 1u, 1u};
    for (std::size_t i = 0; i < count; ++i) {
        auto value = duration_part(parts[i], MAX_SECONDS);
        if (!value) return 0;
        std::uint64_t weight = weights[i];
        if (*value > MAX_SECONDS / weight) return 0;
        std::uint64_t add = *value * weight;
        if (add > MAX_SECONDS - seconds) return 0;
        seconds += add;
    }
    return static_cast<std::int64_t>(seconds * 1000);
}

nlohmann::ordered_json browse_item_json(const BrowseItem& item) {
    using pellax_core::text::utf8_lossy;
    nlohmann::ordered_json j;
    j["id"] = utf8_lossy(item.id);
    j["title"] = utf8_lossy(item.title);
    j["artist"] = utf8_lossy(item.artist);
    j["album"] = utf8_lossy(item.album);
    j["upnpClass"] = utf8_lossy(item.upnpClass);
    j["albumArtUri"] = utf8_lossy(item.albumArtUri);
    j["uri"] = utf8_lossy(item.uri);
    j["durationMs"] = item.durationMs;
    j["metadata"] = utf8_lossy(item.metadata);
    j["isContainer"] = item.isContainer;
    return j;
}

}  // namespace pellax_sonos::didl
