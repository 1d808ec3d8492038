#include "pellax_sonos/soap.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "pellax_core/http.hpp"
#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::device {

namespace {

constexpr std::size_t HOST_NAME_MAX_LENGTH = 253;
constexpr std::size_t HOST_LABEL_MAX_LENGTH = 63;

constexpr std::string_view INSTANCE = "<InstanceID>0</InstanceID>";
constexpr std::string_view MASTER = "<InstanceID>0</InstanceID><Channel>Master</Channel>";
constexpr std::string_view CONTENT_TYPE = R"(Content-Type: text/xml; charset="utf-8")";
constexpr std::string_view SOAP_ACTION_NAME = "SOAPACTION: ";

bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > HOST_NAME_MAX_LENGTH) return false;
    if (s.back() == '.') s.remove_suffix(1);  // a fully qualified name may end in a dot
    std::size_t label = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (label == 0 || label > HOST_LABEL_MAX_LENGTH) return false;
            if (s[i - label] == '-' || s[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
        ++label;
    }
    return true;
}

// "http://" + ip + ":1400" + path, into `url`.
void write_url(std::string& url, std::string_view ip, std::string_view path) {
    url.clear();
    url.reserve(16 + ip.size() + path.size());
    url += "http://";
    url += ip;
    url += ':';
    url += std::to_string(SONOS_PORT);
    url += path;
}

void write_envelope(std::string& body, std::string_view urn, std::string_view action,
                    std::string_view arguments) {
    using namespace std::string_view_literals;  // the fixed parts' lengths known, no strlen
    body.clear();
    body.reserve(256 + urn.size() + 2 * action.size() + arguments.size());
    body += R"(<?xml version="1.0" encoding="utf-8"?>)"sv;
    body += R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"sv;
    body += R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"sv;
    body += "<s:Body><u:"sv;
    body += action;
    body += R"( xmlns:u=")"sv;
    body += urn;
    body += R"(">)"sv;
    body += arguments;
    body += "</u:"sv;
    body += action;
    body += "></s:Body></s:Envelope>"sv;
}

SoapAction make(const Service& service, std::string_view name, std::string arguments) {
    return SoapAction{service, name, std::move(arguments)};
}

SoapAction av(std::string_view name, std::string arguments = std::string(INSTANCE)) {
    return make(AV_TRANSPORT, name, std::move(arguments));
}

}  // namespace

bool is_speaker_address(std::string_view ip) {
    if (ip.empty() || ip.size() > HOST_NAME_MAX_LENGTH) return false;
    // Checked before anything reads the text as a C string: "::\0" must not pass as "::".
    if (std::any_of(ip.begin(), ip.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return false;
    std::string z(ip);
    unsigned char buf[16];
    if (z.find(':') != std::string::npos) return inet_pton(AF_INET6, z.c_str(), buf) == 1;
    return is_host_name(ip);  // dotted IPv4 addresses are host names by this rule as well
}

std::optional<std::string> speaker_url(std::string_view ip, std::string_view path) {
    if (!is_speaker_address(ip)) return std::nullopt;
    std::string url;
    write_url(url, ip, path);
    return url;
}

std::string soap_envelope(std::string_view urn, std::string_view action, std::string_view arguments) {
    std::string body;
    write_envelope(body, urn, action, arguments);
    return body;
}

std::optional<std::string> soap_call(std::string_view ip, std::string_view control_path, std::string_view urn,
                                     std::string_view action, std::string_view arguments) {
    if (!is_speaker_address(ip)) return std::nullopt;
    // Every poll sends five calls: each thread writes its requests into texts of its own that keep their
    // capacity from one call to the next (up to a bound: a rare large request is not held for ever).
    struct Request {
        std::string url;
        std::string body;
        std::vector<std::string> headers = std::vector<std::string>(2);
    };
    constexpr std::size_t KEPT_CAPACITY = 16 * 1024;
    thread_local Request request;
    write_url(request.url, ip, control_path);
    write_envelope(request.body, urn, action, arguments);
    request.headers[0] = CONTENT_TYPE;
    std::string& soap_action = request.headers[1];
    soap_action.clear();
    soap_action += SOAP_ACTION_NAME;
    soap_action += '"';
    soap_action += urn;
    soap_action += '#';
    soap_action += action;
    soap_action += '"';
    auto answer =
        pellax_core::http::http_post_text(request.url, request.body, request.headers, SOAP_READ_TIMEOUT);
    if (request.body.capacity() > KEPT_CAPACITY) std::string().swap(request.body);
    return answer;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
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
                out += c;
        }
    }
    return out;
}

std::string xml_text(std::string_view document, std::string_view local_name) {
    const xml::Pick pick{local_name};
    xml::Picked found;
    xml::read_texts(document, {&pick, 1}, {&found, 1});
    return std::move(found.text);
}

std::string rel_time(std::int64_t position_ms) {
    std::int64_t total = position_ms < 1 ? 0 : position_ms / 1000;
    std::int64_t hours = total / 3600;
    std::int64_t minutes = total % 3600 / 60;
    std::int64_t seconds = total % 60;
    std::string out = std::to_string(hours);
    out += ':';
    out += static_cast<char>('0' + minutes / 10);
    out += static_cast<char>('0' + minutes % 10);
    out += ':';
    out += static_cast<char>('0' + seconds / 10);
    out += static_cast<char>('0' + seconds % 10);
    return out;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace action {

SoapAction get_volume() {
    return make(RENDERING_CONTROL, "GetVolume", std::string(MASTER));
}

SoapAction set_volume(std::int32_t volume) {
    volume = std::clamp(volume, 0, 100);
    return make(RENDERING_CONTROL, "SetVolume",
                std::string(MASTER) + "<DesiredVolume>" + std::to_string(volume) + "</DesiredVolume>");
}

SoapAction get_mute() {
    return make(RENDERING_CONTROL, "GetMute", std::string(MASTER));
}

SoapAction set_mute(bool mute) {
    return make(RENDERING_CONTROL, "SetMute",
                std::string(MASTER) + "<DesiredMute>" + (mute ? "1" : "0") + "</DesiredMute>");
}

SoapAction play() {
    return av("Play", std::string(INSTANCE) + "<Speed>1</Speed>");
}
SoapAction pause() {
    return av("Pause");
}
SoapAction stop() {
    return av("Stop");
}
SoapAction next() {
    return av("Next");
}
SoapAction previous() {
    return av("Previous");
}

SoapAction seek_rel_time(std::int64_t position_ms) {
    return av("Seek",
              std::string(INSTANCE) + "<Unit>REL_TIME</Unit><Target>" + rel_time(position_ms) + "</Target>");
}

SoapAction seek_track(std::uint32_t track) {
    return av("Seek",
              std::string(INSTANCE) + "<Unit>TRACK_NR</Unit><Target>" + std::to_string(track) + "</Target>");
}

SoapAction set_av_transport_uri(std::string_view uri, std::string_view metadata) {
    return av("SetAVTransportURI", std::string(INSTANCE) + "<CurrentURI>" + xml_escape(uri) +
                                       "</CurrentURI><CurrentURIMetaData>" + xml_escape(metadata) +
                                       "</CurrentURIMetaData>");
}

SoapAction remove_all_tracks_from_queue() {
    return av("RemoveAllTracksFromQueue");
}

SoapAction add_uri_to_queue(std::string_view uri, std::string_view metadata) {
    return av("AddURIToQueue", std::string(INSTANCE) + "<EnqueuedURI>" + xml_escape(uri) +
                                   "</EnqueuedURI><EnqueuedURIMetaData>" + xml_escape(metadata) +
                                   "</EnqueuedURIMetaData><DesiredFirstTrackNumberEnqueued>0"
                                   "</DesiredFirstTrackNumberEnqueued><EnqueueAsNext>0</EnqueueAsNext>");
}

SoapAction set_play_mode(QueuePlayMode mode) {
    std::string_view word = mode == QueuePlayMode::Shuffle     ? "SHUFFLE"
                            : mode == QueuePlayMode::RepeatAll ? "REPEAT_ALL"
                                                               : "NORMAL";
    return av("SetPlayMode", std::string(INSTANCE) + "<NewPlayMode>" + std::string(word) + "</NewPlayMode>");
}

SoapAction set_crossfade_mode(bool on) {
    return av("SetCrossfadeMode",
              std::string(INSTANCE) + "<CrossfadeMode>" + (on ? "1" : "0") + "</CrossfadeMode>");
}

SoapAction become_coordinator_of_standalone_group() {
    return av("BecomeCoordinatorOfStandaloneGroup");
}
SoapAction get_transport_info() {
    return av("GetTransportInfo");
}
SoapAction get_position_info() {
    return av("GetPositionInfo");
}
SoapAction get_media_info() {
    return av("GetMediaInfo");
}

SoapAction browse(std::string_view object_id, std::uint32_t starting_index, std::uint32_t requested_count) {
    return make(
        CONTENT_DIRECTORY, "Browse",
        "<ObjectID>" + xml_escape(object_id) +
            "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
            std::to_string(starting_index) + "</StartingIndex><RequestedCount>" +
            std::to_string(requested_count) + "</RequestedCount><SortCriteria></SortCriteria>");
}

SoapAction get_zone_group_state() {
    return make(ZONE_GROUP_TOPOLOGY, "GetZoneGroupState", {});
}

}  // namespace action

std::optional<std::string> send(std::string_view ip, const SoapAction& a) {
    return soap_call(ip, a.service.control_path, a.service.urn, a.action, a.arguments);
}

std::int32_t rc_get_volume(std::string_view ip) {
    static const SoapAction GET_VOLUME = action::get_volume();  // every poll asks: built once
    auto answer = send(ip, GET_VOLUME);
    if (!answer) return -1;
    return parse_i32(xml_text(*answer, "CurrentVolume")).value_or(-1);
}

bool rc_set_volume(std::string_view ip, std::int32_t volume) {
    return send(ip, action::set_volume(volume)).has_value();
}

bool rc_get_mute(std::string_view ip) {
    static const SoapAction GET_MUTE = action::get_mute();  // every poll asks: built once
    auto answer = send(ip, GET_MUTE);
    return answer && xml_text(*answer, "CurrentMute") == "1";
}

bool rc_set_mute(std::string_view ip, bool mute) {
    return send(ip, action::set_mute(mute)).has_value();
}

bool av_transport(std::string_view ip, std::string_view word) {
    std::optional<SoapAction> a;
    if (word == "play")
        a = action::play();
    else if (word == "pause")
        a = action::pause();
    else if (word == "stop")
        a = action::stop();
    else if (word == "next")
        a = action::next();
    else if (word == "previous")
        a = action::previous();
    return a && send(ip, *a).has_value();
}

bool av_seek(std::string_view ip, std::int64_t position_ms) {
    return send(ip, action::seek_rel_time(position_ms)).has_value();
}

bool av_set_uri(std::string_view ip, std::string_view uri, std::string_view metadata) {
    return send(ip, action::set_av_transport_uri(uri, metadata)).has_value();
}

bool av_join(std::string_view ip, std::string_view coordinator_uuid) {
    if (coordinator_uuid.empty()) return false;
    return av_set_uri(ip, "x-rincon:" + std::string(coordinator_uuid), "");
}

bool av_become_standalone(std::string_view ip) {
    return send(ip, action::become_coordinator_of_standalone_group()).has_value();
}

}  // namespace pellax_sonos::device
