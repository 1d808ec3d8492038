#include "pellax_players/operations.hpp"
#include "pellax_core/text.hpp"

#include <algorithm>

#include "pellax_core/log.hpp"
#include "pellax_sonos/artwork.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/take.hpp"
#include "pellax_sonos/unicode.hpp"

namespace pellax_players {

namespace device = pellax_sonos::device;
namespace discovery = pellax_sonos::discovery;
namespace library = pellax_sonos::library;

namespace {
constexpr const char* LOG_TARGET = "pellax_players";
}

nlohmann::ordered_json browse_result_json(const BrowseResult& result) {
    nlohmann::ordered_json j;
    j["ok"] = result.ok;
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : result.items) j["items"].push_back(pellax_sonos::didl::browse_item_json(item));
    return j;
}

nlohmann::ordered_json discover_result_json(const std::vector<ZoneInfo>& zones) {
    nlohmann::ordered_json j;
    j["zones"] = nlohmann::ordered_json::array();
    for (const auto& z : zones) j["zones"].push_back(discovery::zone_info_json(z));
    return j;
}

// --- ZoneCache

void ZoneCache::replace(std::vector<ZoneInfo> zones) {
    std::lock_guard guard(lock_);
    zones_ = std::move(zones);
}

std::vector<ZoneInfo> ZoneCache::merge(const std::vector<ZoneInfo>& zones) {
    std::lock_guard guard(lock_);
    for (const auto& z : zones) {
        auto same =
            std::find_if(zones_.begin(), zones_.end(), [&](const ZoneInfo& c) { return c.uuid == z.uuid; });
        if (same != zones_.end())
            *same = z;
        else
            zones_.push_back(z);
    }
    // Byte order, unlike discovery's case-blind order: "Kitchen" sorts before "bath".
    std::stable_sort(zones_.begin(), zones_.end(),
                     [](const ZoneInfo& a, const ZoneInfo& b) { return a.name < b.name; });
    return zones_;
}

std::optional<ZoneInfo> ZoneCache::by_uuid(std::string_view uuid) const {
    std::lock_guard guard(lock_);
    for (const auto& z : zones_)
        if (z.uuid == uuid) return z;
    return std::nullopt;
}

std::vector<ZoneInfo> ZoneCache::zones() const {
    std::lock_guard guard(lock_);
    return zones_;
}

// --- ZoneControl

ZoneControl::ZoneControl() : ZoneControl(Options{}) {}

ZoneControl::ZoneControl(Options options) : options_(std::move(options)), registry_(options_.poll) {}

void ZoneControl::set_players(const Sink& sink, const std::vector<PlayerCfg>& players) {
    registry_.set_players(sink, players);
}

template <typename Action>
bool ZoneControl::on_card(const Sink& sink, std::string_view id, Action action) {
    auto address = registry_.player_address(id);
    if (!address) return false;
    if (!action(*address)) return false;
    registry_.request_refresh(sink, id, *address);
    return true;
}

bool ZoneControl::set_volume(const Sink& sink, std::string_view id, std::int32_t volume) {
    return on_card(sink, id, [&](const std::string& ip) { return device::rc_set_volume(ip, volume); });
}

bool ZoneControl::set_mute(const Sink& sink, std::string_view id, bool mute) {
    return on_card(sink, id, [&](const std::string& ip) { return device::rc_set_mute(ip, mute); });
}

bool ZoneControl::seek(const Sink& sink, std::string_view id, std::int64_t position_ms) {
    return on_card(sink, id, [&](const std::string& ip) { return device::av_seek(ip, position_ms); });
}

bool ZoneControl::transport(const Sink& sink, std::string_view id, std::string_view action) {
    return on_card(sink, id, [&](const std::string& ip) { return device::av_transport(ip, action); });
}

bool ZoneControl::leave_group(const Sink& sink, std::string_view id) {
    return on_card(sink, id, [&](const std::string& ip) { return device::av_become_standalone(ip); });
}

bool ZoneControl::play_item(const Sink& sink, std::string_view id, std::string_view uri,
                            std::string_view metadata, std::uint32_t track, bool automation, bool randomize) {
    return on_card(sink, id, [&](const std::string& ip) {
        return device::av_play_queue(ip, uri, metadata, track, automation, randomize);
    });
}

std::optional<ZoneInfo> ZoneControl::zone_by_uuid(std::string_view uuid) const {
    return zones_.by_uuid(uuid);
}

bool ZoneControl::group_join(std::string_view uuid, std::string_view target_uuid) {
    // Two lookups, each under the cache lock by itself: the cache may change in between.
    auto joining = zone_by_uuid(uuid);
    auto target = zone_by_uuid(target_uuid);
    if (!joining || !target) {
        PELLAX_LOG_WARN(LOG_TARGET, "group join names a zone discovery has not reported");
        return false;
    }
    // Already following the joining zone, or no leader known: nothing to send.
    if (target->coordinator == joining->uuid || target->coordinator.empty()) return true;
    return device::av_join(joining->ip, target->coordinator);
}

std::vector<ZoneInfo> ZoneControl::discover_zones(bool deep) {
    std::optional<std::string> seed;
    if (!deep) seed = registry_.seed_address();
    if (deep || !seed) PELLAX_LOG_INFO(LOG_TARGET, "sonos: full SSDP sweep (no seed)");
    const auto& env = options_.ssdp ? *options_.ssdp : discovery::system_env();
    auto zones = discovery::find_zones(seed ? std::optional<std::string_view>(*seed) : std::nullopt,
                                       DISCOVERY_TIMEOUT_MS, env);
    zones_.replace(zones);
    return zones;
}

std::vector<ZoneInfo> ZoneControl::add_zone(std::string_view address) {
    auto zones = discovery::zone_group_state(pellax_core::text::trim_white_space(address));
    if (zones.empty()) {
        PELLAX_LOG_INFO(LOG_TARGET, "sonos: no zone answered at {}", address);
        return {};
    }
    PELLAX_LOG_INFO(LOG_TARGET, "sonos: {} zone(s) reported by {}", zones.size(), address);
    return zones_.merge(zones);
}

BrowseResult ZoneControl::browse(std::string_view id, std::string_view kind, std::string_view arg,
                                 bool refresh) {
    auto address = registry_.player_address(id);
    if (!address) return {};
    auto& lib = options_.library ? *options_.library : library::shared_library();
    std::optional<std::vector<BrowseItem>> rows;
    if (kind == "favorites") {
        rows = lib.index_favorites(*address, refresh);
    } else if (kind == "playlists") {
        rows = lib.index_playlists(*address, refresh);
    } else if (kind == "playlist") {
        rows = lib.playlist_tracks(*address, arg, refresh);
    } else if (kind == "search") {
        auto query = pellax_core::text::trim_white_space(arg);
        if (query.empty()) return {};
        rows = lib.search_library(*address, query, SEARCH_LIMIT, refresh);
    }
    if (!rows) return {};
    return BrowseResult{true, std::move(*rows)};
}

std::string ZoneControl::artwork(std::string_view id, std::string_view art_key) {
    auto address = registry_.player_address(id);
    if (!address) return {};
    return device::fetch_artwork(*address, art_key).value_or(std::string());
}

// --- The program's zone control

ZoneControl& zone_control() {
    static auto* zc = new ZoneControl;  // never destroyed: poll threads outlive static destruction
    return *zc;
}

}  // namespace pellax_players
