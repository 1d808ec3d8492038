// The settings file: where it lies, how it is read, how a change is merged into it and written back, and the
// two sections that belong to core services ("udp" and "wsApi").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_core::config {

inline constexpr const char* SETTINGS_FILE = "settings.json";

// $ProgramData/Tessaverde/Vannodore/Pellax when ProgramData is set, not empty and valid UTF-8; otherwise
// ${XDG_CONFIG_HOME:-$HOME/.config}/Tessaverde/Vannodore/Pellax. No side effect.
std::filesystem::path settings_dir();

// settings_dir() / "settings.json".
std::filesystem::path settings_path();

struct JsonOrError {
    std::optional<nlohmann::json> value;
    std::string error;  // set when value is absent
};

// Reads and parses settings.json. An absent file (or folder) reads as an empty object; leading U+FEFF
// characters are skipped. Errors: "read {path}: {system text}" (also for content that is not UTF-8) and
// "{path}: not valid JSON: {reader text}" (also for an empty file, and for arrays and objects nested deeper
// than 128 levels). Any JSON value is returned, not only objects.
JsonOrError read_settings();

// Sets each top-level key of `patch` in the stored document (a key's value is replaced whole; when either
// side is not an object the document becomes the patch) and replaces the file atomically. Returns nothing on
// success, else the error text: "create {folder}: ...", read_settings' text unchanged (an unreadable file
// blocks every save and is never overwritten), "write {tmp}: ..." (also for a patch nested deeper than the
// reader reads, which would leave a file that blocks every later save: nothing is written) or "rename to
// {path}: ...". Saves are serialised within the process and, through a lock on the folder, between
// processes. Safe to call from any thread.
[[nodiscard]] std::optional<std::string> merge_settings(const nlohmann::json& patch);

// Section "udp". Default: port 9257, enabled.
struct UdpSettings {
    std::uint16_t port = 9257;
    bool enabled = true;
    bool operator==(const UdpSettings&) const = default;
};

// Section "wsApi". Default: port 9258, disabled, fader top 0 dB, no token.
struct WsApiSettings {
    std::uint16_t port = 9258;
    bool enabled = false;
    bool faderMaxPlus10Db = false;
    std::string token;
    bool operator==(const WsApiSettings&) const = default;
};

// The JSON forms accepted in the stored section and in a command's "settings" argument: an object with the
// exact keys "port" (integer 0..65535), "enabled" (boolean), "faderMaxPlus10Db" (boolean, optional), "token"
// (string, optional), other keys ignored; or an array of the fields by position (udp: exactly 2; wsApi: 2 to
// 4). Absent when the value fits neither form.
std::optional<UdpSettings> udp_settings_from_value(const nlohmann::json& value);
std::optional<WsApiSettings> ws_api_settings_from_value(const nlohmann::json& value);

// The place of a WsApiSettings field in the array form, by its key ("token" and so on); absent for a key that
// is no field.
std::optional<std::size_t> ws_api_array_position(std::string_view key);

// The written form: an object of the fields.
nlohmann::json udp_settings_to_value(const UdpSettings& settings);
nlohmann::json ws_api_settings_to_value(const WsApiSettings& settings);

// The stored sections; an unreadable file, a missing section or any fault in it gives the whole default
// record.
UdpSettings read_udp_settings();
WsApiSettings read_ws_api_settings();

}  // namespace pellax_core::config
