// What the shell needs to open the program's window and serve its page: identity, the window list, the access
// rules, the icon and the asset table. Built once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace pellax_shell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // relative to the app origin
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool maximized = false;
    bool fullscreen = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};
// "35.9.24" -> {35, 9, 24}; no pre-release or build part accepted.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One grant entry: which windows (glob pattern over labels) and which origins may use a plugin command.
struct GrantEntry {
    std::string window_pattern;
    bool local_only = true;  // only pages served from the asset table
};

struct AccessRules {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;  // "plugin:event|listen" -> entries
    std::vector<std::string> denied;

    // Whether the shell carries out `key` for a page in window `label`, whose origin is (or is not) the app origin.
    bool admit(std::string_view key, std::string_view label, bool local_origin) const;
};

// '*' matches any run of characters, '?' one; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text);

struct Icon {
    const unsigned char* rgba = nullptr;  // straight RGBA rows, top first, referenced in place
    int width = 0, height = 0;
};

struct AppConfig {
    std::optional<std::string> product_name;
    std::string executable_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // The web origins ("https://host[:port]") the page shows in frames; no other http(s) address is loaded, in a
    // frame or at the top.
    std::vector<std::string> frame_origins;
};

// Whether `url` is an http(s) address on one of `origins`: the same scheme, host (letter case aside) and port, the
// scheme's default port when none is written.
bool on_origin_list(std::string_view url, const std::vector<std::string>& origins);

struct AppContext {
    AppConfig config;
    const AssetTable* assets = nullptr;
    Icon icon;
    PackageInfo package_info;
    AccessRules access_rules;
};

}  // namespace pellax_shell
