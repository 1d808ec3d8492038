/*
 * Turns the window table into JSON and back. Loading checks each entry by itself and keeps the
 * good ones; saving builds the whole text in memory and swaps it in with a rename, so a reader
 * sees either the old file or the new one. The two share no state beyond the file.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace pellax_shell::window_state {

namespace {

// Geometry far outside any screen is a corrupt file, not a window.
constexpr int COORD_LIMIT = 1 << 20;

std::optional<int> read_int(const nlohmann::json& obj, const char* key, int lo, int hi) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // Compared at 64 bits before narrowing; 4294967297 cast straight to int would typically turn
    // into 1 and look valid.
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

Table load(const std::filesystem::path& file) {
    Table table;
    std::ifstream in(file, std::ios::binary);
    if (!in) return table;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With exceptions off, bad or empty input yields a discarded value, which is not an object and
    // so fails the next check.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return table;
    for (const auto& [label, entry] : doc.items()) {
        if (!entry.is_object()) continue;
        const auto w = read_int(entry, "width", 1, COORD_LIMIT);
        const auto h = read_int(entry, "height", 1, COORD_LIMIT);
        const auto max = entry.find("maximized");
        const auto full = entry.find("fullscreen");
        if (!w || !h || max == entry.end() || !max->is_boolean() || full == entry.end() || !full->is_boolean())
            continue;
        Saved s;
        s.width = *w;
        s.height = *h;
        s.maximized = max->get<bool>();
        s.fullscreen = full->get<bool>();
        s.x = read_int(entry, "x", -COORD_LIMIT, COORD_LIMIT);
        s.y = read_int(entry, "y", -COORD_LIMIT, COORD_LIMIT);
        // Half a position is no use: with x at 10 and y missing or out of range, both are cleared,
        // but the size and flags are kept.
        if (!s.x || !s.y) s.x = s.y = std::nullopt;
        table.emplace(label, s);
    }
    return table;
}

bool save(const std::filesystem::path& file, const Table& table) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [label, s] : table) {
        nlohmann::json e = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                            {"fullscreen", s.fullscreen}};
        if (s.x && s.y) {
            e["x"] = *s.x;
            e["y"] = *s.y;
        }
        doc[label] = std::move(e);
    }
    const std::string text = doc.dump(2) + "\n";
    // Sits beside the target because rename() cannot cross file systems; the process id keeps two
    // running copies off each other's temporary file.
    const std::filesystem::path tmp = file.string() + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    const bool ok = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace pellax_shell::window_state
