// The cards the page pushes, turned into fader objects; the write hold and the restatement of a zone that
// has just connected.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "pellax_core/json_read.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/ws_api_detail.hpp"
#include "pellax_core/ws_api_json.hpp"

namespace pellax_core::ws_api {
namespace {

using nlohmann::json;

// ---- the snapshot reader

using json_read::describe;
using json_read::invalid_type;
using json_read::read_record;

// Each reader returns the error text, empty on success.
std::string read_text(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

std::string read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

std::string read_finite(const json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, "f64");
    const double d = v.get<double>();
    if (!std::isfinite(d)) return "invalid value: " + describe(v) + ", expected a finite number";
    out = d;
    return {};
}

std::string read_u32(const json& v, std::uint32_t& out) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max())
            return "invalid value: " + describe(v) + ", expected u32";
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected u32";
    return invalid_type(v, "u32");
}

std::string read_millis_value(const json& v, std::uint64_t& out) {
    double d = 0.0;
    if (auto error = read_finite(v, d); !error.empty()) return error;
    out = read_millis(d);
    return {};
}

std::string read_take(const json& v, PushTake& take) {
    static const std::vector<std::string_view> fields{"label", "artist", "elapsedMs", "durationMs"};
    static const std::vector<bool> required{true, true, true, true};
    return read_record(v, "PushTake", fields, required, [&](std::size_t i, const json& f) -> std::string {
        switch (i) {
            case 0:
                return read_text(f, take.label);
            case 1:
                return read_text(f, take.artist);
            case 2:
                return read_millis_value(f, take.elapsedMs);
            default:
                return read_millis_value(f, take.durationMs);
        }
    });
}

std::string read_player(const json& v, PushPlayer& player) {
    static const std::vector<std::string_view> fields{"name", "volume",    "justConnected", "on",
                                                      "sel",  "favorites", "zone",          "take"};
    static const std::vector<bool> required{true, true, false, true, true, true, true, false};
    return read_record(v, "PushPlayer", fields, required, [&](std::size_t i, const json& f) -> std::string {
        switch (i) {
            case 0:
                return read_text(f, player.name);
            case 1:
                return read_finite(f, player.volume);
            case 2:
                return read_bool(f, player.justConnected);
            case 3:
                return read_bool(f, player.on);
            case 4:
                return read_u32(f, player.sel);
            case 5:
                return read_u32(f, player.favorites);
            case 6:
                return read_text(f, player.zone);
            default: {
                if (f.is_null()) {
                    player.take.reset();
                    return {};
                }
                PushTake take;
                if (auto error = read_take(f, take); !error.empty()) return error;
                player.take = std::move(take);
                return {};
            }
        }
    });
}

std::string read_players(const json& v, std::vector<PushPlayer>& players) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    players.clear();
    players.reserve(v.size());
    for (const auto& element : v) {
        PushPlayer player;
        if (auto error = read_player(element, player); !error.empty()) return error;
        players.push_back(std::move(player));
    }
    return {};
}

std::string fader_key(std::uint32_t fader) {
    return std::to_string(fader);
}

}  // namespace

SnapshotOrError read_push_snapshot(const json& value) {
    static const std::vector<std::string_view> fields{"players"};
    static const std::vector<bool> required{true};
    PushSnapshot snapshot;
    auto error = read_record(value, "PushSnapshot", fields, required,
                             [&](std::size_t, const json& f) { return read_players(f, snapshot.players); });
    if (!error.empty()) return {std::nullopt, std::move(error)};
    return {std::move(snapshot), {}};
}

LevelDb percent_to_db(double volume, double top_db) {
    LevelDb level;
    level.volume_factor = std::min(100.0, std::max(0.0, volume)) / 100.0 * std::pow(10.0, top_db / 20.0);
    if (level.volume_factor <= 0.00001) {
        level.db = SILENCE_DB;
        return level;
    }
    double x = 20.0 * std::log10(level.volume_factor);
    x = std::min(20.0, std::max(-160.0, x));
    level.db = std::round(10.0 * x) / 10.0;
    return level;
}

std::uint64_t read_millis(double value) {
    if (!(value > 0.0)) return 0;  // also NaN
    const double rounded = std::round(value);
    // 2^64 is the first double beyond the u64 range; converting it or more is undefined.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

json build_fader_object(std::uint32_t fader, const PushPlayer& player, std::optional<double> held_db,
                        double top_db) {
    const LevelDb level = percent_to_db(player.volume, top_db);
    json take = nullptr;
    if (player.take) {
        take = json::object();
        take["artist"] = player.take->artist;
        take["duration"] = player.take->durationMs;
        take["elapsed"] = player.take->elapsedMs;
        take["label"] = player.take->label;
    }
    json object = json::object();
    object["_favorites"] = player.favorites;
    object["_percent"] = player.volume;
    object["_take"] = std::move(take);
    object["_volume"] = level.volume_factor;
    object["_zone"] = player.zone;
    object["fader"] = held_db.value_or(level.db);
    object["id"] = fader;
    object["label"] = player.name;
    object["meter"] = json{{"_input", json::array({SILENCE_DB, SILENCE_DB})}};
    object["on"] = player.on;
    object["sel"] = player.sel;
    return object;
}

std::vector<std::uint32_t> just_connected_faders(const std::vector<PushPlayer>& players) {
    std::vector<std::uint32_t> faders;
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (players[i].justConnected) faders.push_back(static_cast<std::uint32_t>(i + 1));
    }
    return faders;
}

void restate_faders(WsApiServer& server, const std::vector<std::uint32_t>& faders) {
    {
        std::lock_guard lock(server.write_hold_mutex);
        for (const auto n : faders) server.write_hold.erase(n);
    }
    {
        std::lock_guard lock(server.clients_mutex);
        for (auto& [id, client] : server.clients) {
            for (const auto n : faders) client.move_hold.erase(n);
        }
    }
    {
        std::lock_guard lock(server.published_mutex);
        for (const auto n : faders) server.published.erase(fader_key(n));
    }
    std::string list = "[";
    for (std::size_t i = 0; i < faders.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(faders[i]);
    }
    list += "]";
    PELLAX_LOG_INFO(LOG_TARGET, "ws-api: zone(s) {} connected \u2014 Sonos level restated to every client",
                    list);
}

void push_to_server(WsApiServer& server, const PushSnapshot& snapshot, Clock::time_point now) {
    if (const auto connected = just_connected_faders(snapshot.players); !connected.empty()) {
        restate_faders(server, connected);
    }
    json faders = json::object();
    {
        std::lock_guard lock(server.write_hold_mutex);
        for (std::size_t i = 0; i < snapshot.players.size(); ++i) {
            const auto n = static_cast<std::uint32_t>(i + 1);
            const PushPlayer& player = snapshot.players[i];
            std::optional<double> held_db;
            if (const auto it = server.write_hold.find(n); it != server.write_hold.end()) {
                if (it->second.percent == player.volume) {
                    held_db = it->second.db;
                } else {
                    server.write_hold.erase(it);  // the card moved on: report what it now stands at
                }
            }
            faders[fader_key(n)] = build_fader_object(n, player, held_db, server.top_db);
        }
    }
    {
        std::lock_guard lock(server.current_mutex);
        server.current = faders;
    }
    publish_updates(server, faders, now);
}

}  // namespace pellax_core::ws_api
