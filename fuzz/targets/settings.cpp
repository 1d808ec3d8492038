// The settings file: read, merged with a change and read back. Part 0 is settings.json as found on disk,
// part 1 (when present) the change a command saves.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_core/config.hpp"

namespace config = pellax_core::config;
using nlohmann::json;

namespace {

std::filesystem::path dir;

// The reader refuses files nested deeper than 128 levels; the change (from the page) is not bounded, and the
// writer recurses, so inputs nested deeper than this are skipped to keep the stack of a sanitizer build.
constexpr int DEPTH_SKIP = 2000;

bool too_deep(std::string_view text) {
    int depth = 0;
    for (char c : text) {
        if (c == '[' || c == '{') {
            if (++depth > DEPTH_SKIP) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::quiet_logs();
    char folder[] = "/dev/shm/pellax-fuzz-settings-XXXXXX";
    if (!::mkdtemp(folder)) __builtin_trap();
    ::setenv("ProgramData", folder, 1);
    dir = config::settings_dir();
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(dir.parent_path().parent_path().parent_path()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (too_deep(input)) return 0;
    const auto parts = pellax_fuzz::split_parts(input);
    {
        std::ofstream out(config::settings_path(), std::ios::binary | std::ios::trunc);
        out.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    }
    const auto stored = config::read_settings();
    if (stored.value.has_value() == !stored.error.empty()) __builtin_trap();
    (void)config::read_udp_settings();
    (void)config::read_ws_api_settings();
    if (stored.value) {
        if (const auto udp = config::udp_settings_from_value(*stored.value))
            (void)config::udp_settings_to_value(*udp);
        if (const auto ws = config::ws_api_settings_from_value(*stored.value))
            (void)config::ws_api_settings_to_value(*ws);
    }
    if (parts.size() < 2) return 0;
    const json patch = json::parse(parts[1], nullptr, false);
    if (patch.is_discarded()) return 0;
    const auto error = config::merge_settings(patch);
    if (error || !stored.value) return 0;
    // A saved change reads back as the stored document with the change applied.
    json expected = *stored.value;
    if (expected.is_object() && patch.is_object()) {
        for (const auto& [key, value] : patch.items()) expected[key] = value;
    } else {
        expected = patch;
    }
    const auto again = config::read_settings();
    if (!again.value || *again.value != expected) __builtin_trap();
    return 0;
}
