// Saved geometry of the windows (size, position, maximized, full screen; never visibility or decorations), kept in
// one JSON file {"main": {"width":..,"height":..,"x":..,"y":..,"maximized":..,"fullscreen":..}}.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pellax_shell::window_state {

inline constexpr const char* DEFAULT_FILE_NAME = ".window-state.json";

struct Saved {
    int width = 0, height = 0;   // size of the normal (not maximized, not full-screen) window, logical pixels
    std::optional<int> x, y;     // position of the normal window; absent when it was never placed
    bool maximized = false;
    bool fullscreen = false;
    bool operator==(const Saved&) const = default;
};

using Table = std::map<std::string, Saved, std::less<>>;

// A missing, unreadable or corrupt file gives an empty table; an entry with a bad field is dropped alone.
Table load(const std::filesystem::path& file);
// Written to a temporary file (0600) and renamed over the old one. Returns false when that failed.
bool save(const std::filesystem::path& file, const Table& table);

}  // namespace pellax_shell::window_state
