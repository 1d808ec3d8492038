// Update check and verified installer download. The version file on the maker's update server names the
// latest version, the installer's URL and its SHA-256; an installer is kept only after its digest matched.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pellax_core/version.hpp"

namespace pellax_core::update {

// Names under the update base URL (maker::MakerSettings::update_base_url).
inline constexpr std::string_view VERSION_FILE_NAME = "linux_version.txt";
inline constexpr std::string_view DEFAULT_INSTALLER_NAME = "Vannodore_Pellax_Setup.deb";
// The saved installer's name when the URL's last segment cannot serve as one.
inline constexpr std::string_view FALLBACK_FILE_NAME = "Vannodore_Pellax_Update.deb";

struct UpdateInfo {
    bool available = false;  // the version file names a newer version than CURRENT_VERSION
    std::string current{CURRENT_VERSION};
    std::string latest;  // line 1, empty when absent
    std::string url;     // line 2, or the default installer URL
    std::string sha256;  // line 3, empty when absent
};

// {available, current, latest, url, sha256}, in this order.
nlohmann::ordered_json to_json(const UpdateInfo& info);

// base joined with a name, with exactly one '/' between them.
std::string url_in(std::string_view base_url, std::string_view name);

// Fetches the version file (GET, 5 s read time-out, 200..399). Never fails: an unreachable or broken version
// file reads as an empty one.
UpdateInfo fetch_update_info(std::string_view version_file_url, std::string_view default_installer_url);
// fetch_update_info for VERSION_FILE_NAME and DEFAULT_INSTALLER_NAME under the update base URL.
UpdateInfo check_update(std::string_view update_base_url);

struct DownloadResult {
    std::optional<std::filesystem::path> path;  // the saved installer
    std::string error;                          // set when path is absent
};

// Downloads the installer (GET, 30 s read time-out, 2xx), checks its SHA-256 against the given hex digest
// (trimmed, letter case ignored), and only then saves it in a new private folder (0700) under the temporary
// folder. A missing digest refuses before anything is fetched. Starting the installer is the caller's
// business.
DownloadResult download_update(std::string_view url, std::string_view sha256);

// The saved file's name: the URL's text after its last '/', or FALLBACK_FILE_NAME when that text is empty,
// ".",
// "..", or holds '?', '\' or ':'.
std::string installer_file_name(std::string_view url);

}  // namespace pellax_core::update
