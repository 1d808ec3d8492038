#include "pellax_sonos/status.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pellax_core/http.hpp"
#include "pellax_core/text.hpp"
#include "pellax_sonos/didl.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/unicode.hpp"
#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::device {

namespace {

constexpr std::string_view DESCRIPTION_PATH = "/xml/device_description.xml";
constexpr std::string_view FOLLOW_PREFIX = "x-rincon:";
constexpr std::string_view UUID_PREFIX = "uuid:";

// Speaker address -> uuid, successful lookups only; never cleared while the process runs. Created on first
// use and never destroyed: poll threads may still use it while the process exits.
struct UdnCache {
    std::mutex lock;  // guards map; held only to look up or store, never across a request
    std::unordered_map<std::string, std::string> map;
};

UdnCache& UDN_CACHE() {
    static auto* cache = new UdnCache;
    return *cache;
}

// A poll thread reads its answers' texts into strings of its own that keep their capacity from one poll to
// the next; one that took a rare huge answer gives it back.
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

template <std::size_t N>
void give_back_huge(std::array<xml::Picked, N>& texts) {
    for (auto& t : texts)
        if (t.text.capacity() > KEPT_CAPACITY) std::string().swap(t.text);
}

}  // namespace

ZoneStatus zone_status(std::string_view ip) {
    // Built once: every poll sends them.
    static const SoapAction GET_TRANSPORT_INFO = action::get_transport_info();
    static const SoapAction GET_POSITION_INFO = action::get_position_info();
    // Both are always asked: a zone is online when either answers.
    auto transport = send(ip, GET_TRANSPORT_INFO);
    auto position = send(ip, GET_POSITION_INFO);
    ZoneStatus s;
    if (!transport && !position) return s;

    s.online = true;
    if (transport) s.state = xml_text(*transport, "CurrentTransportState");

    std::string stream_text;
    if (position) {
        enum : std::size_t { DURATION, REL_TIME, URI, METADATA, COUNT };
        static constexpr std::array<xml::Pick, COUNT> PICKS = {
            {{"TrackDuration"}, {"RelTime"}, {"TrackURI"}, {"TrackMetaData"}}};
        thread_local std::array<xml::Picked, COUNT> answer;
        xml::read_texts(*position, PICKS, answer);
        position.reset();
        s.durationMs = didl::hms_to_ms(answer[DURATION].text);
        s.positionMs = didl::hms_to_ms(answer[REL_TIME].text);
        auto metadata = didl::read_track(answer[METADATA].text);
        stream_text = std::move(metadata.stream_content);
        if (auto& first = metadata.track) {
            s.title = std::move(first->title);
            s.artist = std::move(first->artist);
            s.album = std::move(first->album);
            s.artKey =
                first->albumArtUri.empty() ? std::move(answer[URI].text) : std::move(first->albumArtUri);
        }
        give_back_huge(answer);
    }

    s.volume = rc_get_volume(ip);
    s.muted = rc_get_mute(ip);

    auto media = av_get_media_info(ip);
    if (!media.station_title.empty()) {
        s.title = std::move(media.station_title);
        s.artist = std::move(stream_text);
        s.album.clear();
        if (!media.station_art.empty()) s.artKey = std::move(media.station_art);
    }
    s.coordinatorUuid = std::move(media.coordinator);
    s.uuid = device_udn(ip).value_or("");
    return s;
}

MediaInfo av_get_media_info(std::string_view ip) {
    MediaInfo info;
    static const SoapAction GET_MEDIA_INFO = action::get_media_info();  // every poll asks: built once
    auto answer_text = send(ip, GET_MEDIA_INFO);
    if (!answer_text) return info;
    enum : std::size_t { URI, METADATA, ANSWER_COUNT };
    static constexpr std::array<xml::Pick, ANSWER_COUNT> ANSWER_PICKS = {
        {{"CurrentURI"}, {"CurrentURIMetaData"}}};
    thread_local std::array<xml::Picked, ANSWER_COUNT> answer;
    xml::read_texts(*answer_text, ANSWER_PICKS, answer);
    answer_text.reset();
    if (std::string_view uri = answer[URI].text; uri.starts_with(FOLLOW_PREFIX))
        info.coordinator = uri.substr(FOLLOW_PREFIX.size());

    enum : std::size_t { CLASS, TITLE, ART, SOURCE_COUNT };
    static constexpr std::array<xml::Pick, SOURCE_COUNT> SOURCE_PICKS = {
        {{"class"}, {"title"}, {"albumArtURI"}}};
    thread_local std::array<xml::Picked, SOURCE_COUNT> source;
    xml::read_texts(answer[METADATA].text, SOURCE_PICKS, source);
    if (contains_ignore_case(source[CLASS].text, "audioBroadcast")) {
        info.station_title = std::move(source[TITLE].text);
        info.station_art = std::move(source[ART].text);
    }
    give_back_huge(answer);
    give_back_huge(source);
    return info;
}

std::optional<std::string> device_udn(std::string_view ip) {
    auto& cache = UDN_CACHE();
    std::string key(ip);
    {
        std::lock_guard guard(cache.lock);
        if (auto hit = cache.map.find(key); hit != cache.map.end()) return hit->second;
    }
    auto url = speaker_url(ip, DESCRIPTION_PATH);
    if (!url) return std::nullopt;
    auto description = pellax_core::http::http_get_text(*url);
    if (!description) return std::nullopt;
    auto udn = xml_text(*description, "UDN");
    if (udn.empty()) return std::nullopt;
    if (udn.starts_with(UUID_PREFIX)) {
        udn.erase(0, UUID_PREFIX.size());
        if (udn.empty()) return std::nullopt;
    }
    std::lock_guard guard(cache.lock);
    cache.map[std::move(key)] = udn;  // a concurrent lookup may have stored meanwhile: the later store wins
    return udn;
}

bool contains_ignore_case(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    const auto ascii = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(haystack) && ascii(needle)) {
        // ASCII lowers to ASCII, byte for byte, so the search needs no Unicode case mapping (every poll of a
        // playing zone asks this of the source's class).
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                           [&](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
    }
    return unicode_lower(haystack).find(unicode_lower(needle)) != std::string::npos;
}

std::string status_event_to_json(const PlayerStatusEvent& event) {
    const auto& s = event.status;
    const std::string_view texts[] = {event.id, event.ip, s.state,           s.title, s.artist,
                                      s.album,  s.artKey, s.coordinatorUuid, s.uuid};
    if (std::all_of(std::begin(texts), std::end(texts), pellax_core::text::is_utf8)) {
        // Every poll writes one: built directly rather than through a JSON tree.
        std::string out;
        std::size_t size = 200;
        for (auto t : texts) size += t.size();
        out.reserve(size);
        const auto key = [&out](std::string_view k) {
            out += out.empty() ? "{\"" : ",\"";
            out += k;
            out += "\":";
        };
        const auto text = [&](std::string_view k, std::string_view v) {
            key(k);
            pellax_core::text::append_json_string(out, v);
        };
        const auto flag = [&](std::string_view k, bool v) {
            key(k);
            out += v ? "true" : "false";
        };
        const auto number = [&](std::string_view k, std::int64_t v) {
            key(k);
            out += std::to_string(v);
        };
        text("id", event.id);
        text("ip", event.ip);
        flag("online", s.online);
        text("state", s.state);
        text("title", s.title);
        text("artist", s.artist);
        text("album", s.album);
        number("durationMs", s.durationMs);
        number("positionMs", s.positionMs);
        number("volume", s.volume);
        flag("muted", s.muted);
        text("artKey", s.artKey);
        text("coordinatorUuid", s.coordinatorUuid);
        text("uuid", s.uuid);
        out += '}';
        return out;
    }
    nlohmann::ordered_json j;
    j["id"] = event.id;
    j["ip"] = event.ip;
    j["online"] = s.online;
    j["state"] = s.state;
    j["title"] = s.title;
    j["artist"] = s.artist;
    j["album"] = s.album;
    j["durationMs"] = s.durationMs;
    j["positionMs"] = s.positionMs;
    j["volume"] = s.volume;
    j["muted"] = s.muted;
    j["artKey"] = s.artKey;
    j["coordinatorUuid"] = s.coordinatorUuid;
    j["uuid"] = s.uuid;
    // Speaker text may carry invalid UTF-8 (a lone surrogate reference, say): replace it rather than throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pellax_sonos::device
