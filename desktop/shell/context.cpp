#include "shell/context.hpp"

#include <glib.h>

#include <charconv>
#include <cstring>

namespace pellax_shell {

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // No leading zeros except "0" itself, as semantic versions require.
        if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
    }
    if (p != end) return std::nullopt;
    return v;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// scheme, host in lower case and port of an http(s) URL.
struct Origin {
    std::string scheme, host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<Origin> out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme && host && *host) {
        char* s = g_ascii_strdown(scheme, -1);
        char* h = g_ascii_strdown(host, -1);
        const bool https = std::strcmp(s, "https") == 0;
        if (https || std::strcmp(s, "http") == 0) {
            const int port = g_uri_get_port(uri);
            out = Origin{s, h, port > 0 ? port : (https ? 443 : 80)};
        }
        g_free(s);
        g_free(h);
    }
    g_uri_unref(uri);
    return out;
}

}  // namespace

bool on_origin_list(std::string_view url, const std::vector<std::string>& origins) {
    const auto origin = origin_of(url);
    if (!origin) return false;
    for (const auto& o : origins)
        if (origin_of(o) == origin) return true;
    return false;
}

bool AccessRules::admit(std::string_view key, std::string_view label, bool local_origin) const {
    if (key.substr(0, 7) != "plugin:") return true;
    for (const auto& d : denied)
        if (d == key) return false;
    const auto it = grants.find(key);
    if (it == grants.end()) return false;
    for (const auto& entry : it->second)
        if (glob_match(entry.window_pattern, label) && (local_origin || !entry.local_only)) return true;
    return false;
}

}  // namespace pellax_shell
