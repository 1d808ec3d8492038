#include "zone_bindings.hpp"

#include "pellax_players/operations.hpp"

namespace pellax_desktop::sonos {

namespace players = pellax_players;

void bind_zone_operations(ZoneServices& z) {
    z.discover = [](bool deep) { return players::discover_result_json(players::discover_zones(deep)); };
    z.add_zone = [](const std::string& ip) { return players::discover_result_json(players::add_zone(ip)); };
    z.set_players = [](const SonosSink& sink, const std::vector<PlayerCfg>& list) { players::set_players(sink, list); };
    z.transport = [](const SonosSink& sink, const std::string& id, const std::string& action) {
        return players::transport(sink, id, action);
    };
    z.set_volume = [](const SonosSink& sink, const std::string& id, std::int32_t volume) {
        return players::set_volume(sink, id, volume);
    };
    z.set_mute = [](const SonosSink& sink, const std::string& id, bool mute) {
        return players::set_mute(sink, id, mute);
    };
    z.seek = [](const SonosSink& sink, const std::string& id, std::int64_t position_ms) {
        return players::seek(sink, id, position_ms);
    };
    z.leave_group = [](const SonosSink& sink, const std::string& id) { return players::leave_group(sink, id); };
    z.group_join = [](const std::string& uuid, const std::string& target) { return players::group_join(uuid, target); };
    z.browse = [](const std::string& id, const std::string& kind, const std::string& arg, bool refresh) {
        return players::browse_result_json(players::browse(id, kind, arg, refresh));
    };
    z.play_item = [](const SonosSink& sink, const std::string& id, const std::string& uri, const std::string& metadata,
                     std::uint32_t track, const PlayMode& mode) {
        return players::play_item(sink, id, uri, metadata, track, mode.automation, mode.randomize);
    };
    z.artwork = [](const std::string& id, const std::string& art_key) { return players::artwork(id, art_key); };
}

}  // namespace pellax_desktop::sonos
