#include "pellax_sonos/artwork.hpp"


#include "pellax_core/http.hpp"
#include "pellax_core/text.hpp"
#include "pellax_sonos/soap.hpp"

namespace pellax_sonos::device {

namespace {

constexpr std::string_view IMAGE_PREFIX = "image/";
constexpr std::string_view GETAA_PATH = "/getaa?u=";

std::string_view trim_white(std::string_view s) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string url_encode(std::string_view text) { return pellax_core::text::url_encode(text); }

std::string art_url(std::string_view ip, std::string_view art_key) {
    if (art_key.empty()) return {};
    if (art_key.size() > 3 && art_key.starts_with("http")) return std::string(art_key);
    // speaker_url refuses anything that is not a plain address, so a key can never steer this to another
    // host.
    std::optional<std::string> url = art_key.front() == '/'
                                         ? speaker_url(ip, art_key)
                                         : speaker_url(ip, std::string(GETAA_PATH) + url_encode(art_key));
    return url.value_or(std::string());
}

std::optional<std::string> fetch_artwork(std::string_view ip, std::string_view art_key) {
    auto url = art_url(ip, art_key);
    if (url.empty()) return std::nullopt;
    auto answer = pellax_core::http::http_get_typed(url, ART_READ_TIMEOUT, ART_BODY_CAP);
    if (!answer) return std::nullopt;
    const auto& [body, content_type] = *answer;
    if (body.empty() || !content_type.starts_with(IMAGE_PREFIX)) return std::nullopt;
    auto media_type = trim_white(std::string_view(content_type).substr(0, content_type.find(';')));
    std::string data_url = "data:";
    data_url += media_type;
    data_url += ";base64,";
    data_url += pellax_core::text::base64_encode(body);
    return data_url;
}

}  // namespace pellax_sonos::device
