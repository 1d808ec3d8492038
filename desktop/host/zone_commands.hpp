// The twelve zone commands ("sonos_*"): their arguments are read on the main thread; the zone operation then runs
// off it (eleven on the elastic blocking pool, sonos_set_players on a runtime worker) and answers when it returns.
// Once the arguments are read they never reject: a failure is a neutral answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_pool.hpp"
#include "pellax_players/registry.hpp"
#include "shell/shell.hpp"

namespace pellax_desktop::sonos {

inline constexpr const char* LOG_TARGET = "vannodore_pellax_lib::sonos";

// SonosSink: the one shared callable that turns a status into the event "sonos://status".
using SinkFn = pellax_players::SinkFn;
using SonosSink = pellax_players::Sink;
using PlayerCfg = pellax_players::PlayerCfg;

struct PlayMode {
    bool automation = false;
    bool randomize = false;
};

// Where the zone commands run: a few workers for tasks and the elastic pool for blocking jobs.
class ZoneRuntime {
public:
    explicit ZoneRuntime(std::size_t workers = 0, BlockingPool::Options pool = {});
    ~ZoneRuntime();
    ZoneRuntime(const ZoneRuntime&) = delete;
    ZoneRuntime& operator=(const ZoneRuntime&) = delete;

    void spawn(std::function<void()> task);  // on a worker thread
    BlockingPool& pool() { return pool_; }

private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
    BlockingPool pool_;
};

// Zone control as the commands call it. Answers of records come back as JSON in their wire order.
struct ZoneServices {
    std::function<SonosSink()> sink;  // from the application state
    std::function<nlohmann::ordered_json(bool deep)> discover;                        // DiscoverResult
    std::function<nlohmann::ordered_json(const std::string& ip)> add_zone;            // DiscoverResult
    std::function<void(const SonosSink&, const std::vector<PlayerCfg>&)> set_players;
    std::function<bool(const SonosSink&, const std::string& id, const std::string& action)> transport;
    std::function<bool(const SonosSink&, const std::string& id, std::int32_t volume)> set_volume;
    std::function<bool(const SonosSink&, const std::string& id, bool mute)> set_mute;
    std::function<bool(const SonosSink&, const std::string& id, std::int64_t position_ms)> seek;
    std::function<bool(const SonosSink&, const std::string& id)> leave_group;
    std::function<bool(const std::string& uuid, const std::string& target_uuid)> group_join;
    std::function<nlohmann::ordered_json(const std::string& id, const std::string& kind, const std::string& arg,
                                         bool refresh)>
        browse;  // BrowseResult
    std::function<bool(const SonosSink&, const std::string& id, const std::string& uri, const std::string& metadata,
                       std::uint32_t track, const PlayMode& mode)>
        play_item;
    std::function<std::string(const std::string& id, const std::string& art_key)> artwork;
    ZoneRuntime* runtime = nullptr;
};

// Adds the twelve commands to `add`.
void register_zone_commands(const std::shared_ptr<const ZoneServices>& zones,
                            const std::function<void(const std::string&, std::function<void(pellax_shell::Request&)>)>& add);

// Failure answers of the pool commands.
nlohmann::ordered_json empty_discover_result();
nlohmann::ordered_json empty_browse_result();

// Readers of the record arguments (object form with exact keys, or array form).
std::optional<PlayerCfg> read_player_cfg(const nlohmann::json& v, std::string& why);
std::optional<std::vector<PlayerCfg>> read_players(const nlohmann::json& v, std::string& why);
std::optional<PlayMode> read_play_mode(const nlohmann::json& v, std::string& why);

}  // namespace pellax_desktop::sonos
