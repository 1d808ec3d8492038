// The registry of configured players (the window's cards): one poll thread for every player that has a zone
// address, handing each status to the host's sink, and one-off refreshes after a command changed a zone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pellax_sonos/status.hpp"

namespace pellax_players {

using pellax_sonos::device::PlayerStatusEvent;
using pellax_sonos::device::ZoneStatus;

// The host's callable that turns a status into the event "sonos://status". Called from any poll or refresh
// thread, several at once, never under a lock of zone control; each thread holds its own reference.
using SinkFn = std::function<void(PlayerStatusEvent)>;
using Sink = std::shared_ptr<const SinkFn>;

// One configured card.
struct PlayerCfg {
    std::string id;    // the card's identity; the registry key
    std::string name;  // only for diagnostics
    std::string ip;    // the zone's address; empty: no zone

    bool operator==(const PlayerCfg&) const = default;
};

inline constexpr std::size_t MAX_PLAYERS = 99;
// The pause between two polls of a zone. Values elsewhere follow it by hand: the page's position smoothing
// and level hold (web/src/lib/model/stores/players.svelte.ts), the soak script (bench/soak.py) and the page
// benchmark (bench/page-status.mjs). The host's status batching and the 99-zone test derive from it.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{1500};
inline constexpr std::chrono::milliseconds REFRESH_DELAY{350};

class Registry {
  public:
    // How one zone is polled; zone_status unless a benchmark or test measures something else.
    using Poll = std::function<ZoneStatus(std::string_view ip)>;

    Registry();
    explicit Registry(Poll poll);
    // Stops every poll and refresh thread and joins it. A thread in the middle of a poll finishes that poll
    // (its requests are bounded by the HTTP time-outs) and reports it first.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Brings the registry in line with the first MAX_PLAYERS of `players`: a player whose id and address are
    // unchanged keeps its thread and rhythm; every other registered player is stopped and dropped; a new
    // player with an address gets a poll thread. Never fails and never waits for a thread to end.
    void set_players(const Sink& sink, const std::vector<PlayerCfg>& players);

    // The address of the registered player `id`; absent for no such player or one without a zone.
    std::optional<std::string> player_address(std::string_view id) const;

    // One extra report of `id` (polling `address`) REFRESH_DELAY from now, unless one is already pending for
    // it.
    void request_refresh(const Sink& sink, std::string_view id, std::string_view address);

    // The first non-empty address in id order (the seed of a quick discovery).
    std::optional<std::string> seed_address() const;

    // The registered players, in id order.
    std::vector<PlayerCfg> players() const;

  private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its very last step
    };
    struct Entry {
        PlayerCfg cfg;
        std::optional<Worker> poller;  // absent without an address, or when the thread could not be started
    };

    void poll_loop(std::stop_token stop, const PlayerCfg& cfg, const Sink& sink) const;
    void refresh_once(const std::string& id, const std::string& address, const Sink& sink);
    static void report(const Sink& sink, PlayerStatusEvent event);
    static void reap(std::vector<Worker>& workers);  // joins those that have finished

    Poll poll_;
    std::atomic<bool> closing_{false};  // set by the destructor: pending refreshes give up

    // PLAYER_REGISTRY: guards entries_ and retired_. Held for the whole of set_players (thread starts
    // included), briefly elsewhere; never during a poll or a sink call, and no other lock is taken while it
    // is held.
    mutable std::mutex registry_lock_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<Worker> retired_;  // stopped poll threads, joined once they have finished

    // PENDING_REFRESH: guards pending_ and refreshers_; held only to add or remove one id (and to join
    // finished refresh threads). Never held with registry_lock_.
    std::mutex pending_lock_;
    std::set<std::string, std::less<>> pending_;
    std::vector<Worker> refreshers_;
};

}  // namespace pellax_players
