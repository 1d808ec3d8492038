// The zone commands ("sonos_*"): their arguments are read on the main thread; the zone operation then runs
// off it (sonos_set_players on a runtime worker, every other one on the elastic blocking pool) and answers
// when it returns. Once the arguments are read they never reject: a failure is a neutral answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "blocking_pool.hpp"
#include "pellax_players/operations.hpp"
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

// Zone control as the commands call it.
struct ZoneServices {
    std::function<SonosSink()> sink;                    // from the application state
    pellax_players::ZoneOperations* control = nullptr;  // the program's: pellax_players::zone_control()
    ZoneRuntime* runtime = nullptr;
};

// Adds the zone commands to `add`.
void register_zone_commands(const std::shared_ptr<const ZoneServices>& zones,
                            const std::function<void(const std::string&, std::function<void(pellax_shell::Request&)>)>& add);

// Readers of the record arguments (object form with exact keys, or array form).
std::optional<PlayerCfg> read_player_cfg(const nlohmann::json& v, std::string& why);
std::optional<std::vector<PlayerCfg>> read_players(const nlohmann::json& v, std::string& why);
std::optional<PlayMode> read_play_mode(const nlohmann::json& v, std::string& why);

}  // namespace pellax_desktop::sonos
