// The zone operations the host's zone commands call: one blocking method per command, each answering a
// neutral value when anything fails (false, an empty list, ok false with no items, an empty text). Operations
// on a card find its zone in the registry, send the action, and ask for a status refresh when the speaker
// took it.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_players/registry.hpp"
#include "pellax_sonos/didl.hpp"
#include "pellax_sonos/discovery.hpp"
#include "pellax_sonos/library.hpp"

namespace pellax_players {

using pellax_sonos::didl::BrowseItem;
using pellax_sonos::discovery::ZoneInfo;

// The answer of sonos_browse.
struct BrowseResult {
    bool ok = false;
    std::vector<BrowseItem> items;  // empty whenever ok is false

    bool operator==(const BrowseResult&) const = default;
};

// {"ok":..,"items":[BrowseItem...]}
nlohmann::ordered_json browse_result_json(const BrowseResult& result);
// {"zones":[ZoneInfo...]}: the answer of sonos_discover and sonos_add_zone.
nlohmann::ordered_json discover_result_json(const std::vector<ZoneInfo>& zones);

// The zones discovery last reported (ZONE_CACHE), which group joins look zones up in.
class ZoneCache {
  public:
    void replace(std::vector<ZoneInfo> zones);
    // Each zone replaces the first entry with its uuid in place, or is appended; then the whole cache is
    // sorted by name byte for byte (stable). Answers a copy of the whole cache.
    std::vector<ZoneInfo> merge(const std::vector<ZoneInfo>& zones);
    std::optional<ZoneInfo> by_uuid(std::string_view uuid) const;
    std::vector<ZoneInfo> zones() const;

  private:
    mutable std::mutex lock_;  // guards zones_; held only for a lookup, a replacement or a merge
    std::vector<ZoneInfo> zones_;
};

// The budget of a discovery's SSDP search.
inline constexpr std::uint64_t DISCOVERY_TIMEOUT_MS = 3000;
// The most rows a search answers.
inline constexpr std::int32_t SEARCH_LIMIT = 50;

// The operations behind the zone commands. ZoneControl is the one that reaches speakers; the commands' tests
// stand in their own.
class ZoneOperations {
  public:
    virtual ~ZoneOperations() = default;

    virtual void set_players(const Sink& sink, const std::vector<PlayerCfg>& players) = 0;

    virtual bool set_volume(const Sink& sink, std::string_view id, std::int32_t volume) = 0;
    virtual bool set_mute(const Sink& sink, std::string_view id, bool mute) = 0;
    virtual bool seek(const Sink& sink, std::string_view id, std::int64_t position_ms) = 0;
    virtual bool transport(const Sink& sink, std::string_view id, std::string_view action) = 0;
    virtual bool leave_group(const Sink& sink, std::string_view id) = 0;
    virtual bool play_item(const Sink& sink, std::string_view id, std::string_view uri,
                           std::string_view metadata, std::uint32_t track, bool automation,
                           bool randomize) = 0;

    // The zone with `uuid` joins the group of the zone with `target_uuid`; both must be in the zone cache.
    virtual bool group_join(std::string_view uuid, std::string_view target_uuid) = 0;
    // A quick discovery seeds from a registered address; a deep one (or one without a seed) sweeps. The
    // result replaces the zone cache, also when it is empty.
    virtual std::vector<ZoneInfo> discover_zones(bool deep) = 0;
    // The topology reported at `address` (trimmed), merged into the zone cache; answers the whole cache, or
    // the empty list (cache untouched) when no zone answered.
    virtual std::vector<ZoneInfo> add_zone(std::string_view address) = 0;
    // kind "favorites", "playlists", "playlist" (arg: playlist id) or "search" (arg: the query, trimmed).
    virtual BrowseResult browse(std::string_view id, std::string_view kind, std::string_view arg,
                                bool refresh) = 0;
    // The cover as a data URL; "" when there is none.
    virtual std::string artwork(std::string_view id, std::string_view art_key) = 0;
};

// One zone control: the player registry, the zone cache and the index it browses. The program has one
// (zone_control()); tests and benchmarks make their own.
class ZoneControl final : public ZoneOperations {
  public:
    struct Options {
        const pellax_sonos::discovery::SsdpEnv* ssdp =
            nullptr;  // null: the system's interfaces and the SSDP group
        pellax_sonos::library::Library* library = nullptr;  // null: the program's shared index
        Registry::Poll poll = {};                           // empty: zone_status
    };

    ZoneControl();
    explicit ZoneControl(Options options);
    ZoneControl(const ZoneControl&) = delete;
    ZoneControl& operator=(const ZoneControl&) = delete;

    Registry& players() { return registry_; }
    ZoneCache& zone_cache() { return zones_; }

    void set_players(const Sink& sink, const std::vector<PlayerCfg>& players) override;

    bool set_volume(const Sink& sink, std::string_view id, std::int32_t volume) override;
    bool set_mute(const Sink& sink, std::string_view id, bool mute) override;
    bool seek(const Sink& sink, std::string_view id, std::int64_t position_ms) override;
    bool transport(const Sink& sink, std::string_view id, std::string_view action) override;
    bool leave_group(const Sink& sink, std::string_view id) override;
    bool play_item(const Sink& sink, std::string_view id, std::string_view uri, std::string_view metadata,
                   std::uint32_t track, bool automation, bool randomize) override;

    bool group_join(std::string_view uuid, std::string_view target_uuid) override;
    std::vector<ZoneInfo> discover_zones(bool deep) override;
    std::vector<ZoneInfo> add_zone(std::string_view address) override;
    BrowseResult browse(std::string_view id, std::string_view kind, std::string_view arg,
                        bool refresh) override;
    std::string artwork(std::string_view id, std::string_view art_key) override;

    std::optional<ZoneInfo> zone_by_uuid(std::string_view uuid) const;

  private:
    template <typename Action>
    bool on_card(const Sink& sink, std::string_view id, Action action);

    Options options_;
    Registry registry_;
    ZoneCache zones_;
};

// The program's zone control (PLAYER_REGISTRY, ZONE_CACHE, the shared index); never destroyed.
ZoneControl& zone_control();

}  // namespace pellax_players
