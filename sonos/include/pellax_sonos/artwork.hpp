// Cover art: an art key (a zone status's artKey or a browse row's albumArtUri) fetched as a self-contained
// data URL the page can show. Stateless; logs nothing; every failure is an absent result.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_sonos::device {

// Longer than the SOAP time-out: images can be large.
inline constexpr std::chrono::seconds ART_READ_TIMEOUT{8};
// Far above any real cover: a longer answer is cut off unread and gives no image, rather than a data URL of
// many megabytes in the page.
inline constexpr std::size_t ART_BODY_CAP = 16 * 1024 * 1024;

// The URL an art key names: the key itself when it is an absolute http(s) URL (any host: station logos live
// elsewhere); a path on the speaker for a key starting with '/'; the speaker's /getaa rendering of any other
// key (a track or stream URI). Empty for an empty key, and for a speaker key when `ip` is not a speaker
// address.
std::string art_url(std::string_view ip, std::string_view art_key);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string url_encode(std::string_view text);

// "data:<media type>;base64,<body>" for a 2xx answer with a non-empty body whose content type begins with
// "image/" (lower case) and that fits ART_BODY_CAP with its head; absent otherwise.
std::optional<std::string> fetch_artwork(std::string_view ip, std::string_view art_key);

}  // namespace pellax_sonos::device
