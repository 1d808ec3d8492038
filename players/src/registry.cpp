#include "pellax_players/registry.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <system_error>

#include "pellax_core/log.hpp"

namespace pellax_players {

namespace {

constexpr const char* LOG_TARGET = "pellax_players";
constexpr std::chrono::milliseconds REFRESH_SLICE{50};

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

Registry::Registry() : Registry(Poll(&pellax_sonos::device::zone_status)) {}

Registry::Registry(Poll poll) : poll_(poll ? std::move(poll) : Poll(&pellax_sonos::device::zone_status)) {}

Registry::~Registry() {
    closing_ = true;
    std::vector<Worker> stopping;
    {
        std::lock_guard guard(registry_lock_);
        for (auto& [id, entry] : entries_)
            if (entry.poller) stopping.push_back(std::move(*entry.poller));
        entries_.clear();
        for (auto& w : retired_) stopping.push_back(std::move(w));
        retired_.clear();
    }
    for (auto& w : stopping) w.thread.request_stop();
    stopping.clear();  // joins; a thread in a poll ends after it and its last report
    std::vector<Worker> refreshers;
    {
        std::lock_guard guard(pending_lock_);
        refreshers = std::move(refreshers_);
        refreshers_.clear();
    }
    refreshers.clear();
}

void Registry::reap(std::vector<Worker>& workers) {
    // A finished thread only has to return from its function, so joining it here is immediate.
    std::erase_if(workers, [](const Worker& w) { return w.done->load(std::memory_order_acquire); });
}

void Registry::report(const Sink& sink, PlayerStatusEvent event) {
    if (!sink || !*sink) return;
    try {
        (*sink)(std::move(event));
    } catch (const std::exception& e) {
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: the status sink failed: {}", e.what());
    } catch (...) {
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: the status sink failed");
    }
}

void Registry::poll_loop(std::stop_token stop, const PlayerCfg& cfg, const Sink& sink) const {
    PELLAX_LOG_INFO(LOG_TARGET, "sonos: polling '{}' @ {}", cfg.name, cfg.ip);
    while (!stop.stop_requested()) {
        ZoneStatus status;
        try {
            status = poll_(cfg.ip);
        } catch (const std::exception& e) {
            PELLAX_LOG_WARN(LOG_TARGET, "sonos: poll of {} failed: {}", cfg.ip, e.what());
        }
        // Reported even when the stop came during the poll: the page drops what it no longer wants.
        report(sink, PlayerStatusEvent{cfg.id, cfg.ip, std::move(status)});
        // One wait for the whole pause, ended at once by a stop: 99 sleeping threads cost nothing.
        std::mutex pause_lock;
        std::condition_variable_any pause;
        std::unique_lock lock(pause_lock);
        pause.wait_for(lock, stop, POLL_INTERVAL, [] { return false; });
    }
    PELLAX_LOG_INFO(LOG_TARGET, "sonos: poll thread for '{}' exiting", cfg.name);
}

void Registry::set_players(const Sink& sink, const std::vector<PlayerCfg>& all) {
    const std::size_t count = std::min(all.size(), MAX_PLAYERS);
    std::lock_guard guard(registry_lock_);
    reap(retired_);

    // Decided once, on the registry as it stood before this call. An entry with an address but no poll thread
    // (it could not be started) is not kept, so this call starts one anew.
    std::set<std::string_view> kept;
    for (std::size_t i = 0; i < count; ++i) {
        auto it = entries_.find(all[i].id);
        if (it != entries_.end() && it->second.cfg.ip == all[i].ip &&
            (all[i].ip.empty() || it->second.poller))
            kept.insert(it->first);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (kept.count(it->first)) {
            ++it;
            continue;
        }
        if (auto& poller = it->second.poller) {
            // Never joined here: a poll in flight may take seconds. The thread ends by itself and is joined
            // later.
            poller->thread.request_stop();
            retired_.push_back(std::move(*poller));
        }
        it = entries_.erase(it);
    }

    for (std::size_t i = 0; i < count; ++i) {
        const auto& cfg = all[i];
        if (auto it = entries_.find(cfg.id); it != entries_.end()) {
            it->second.cfg = cfg;  // same address (or a repeated id): the running thread keeps its copies
            continue;
        }
        Entry entry{cfg, std::nullopt};
        if (!cfg.ip.empty()) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                std::jthread thread([this, cfg, sink, done](std::stop_token stop) {
                    name_this_thread("zone-poll");
                    poll_loop(stop, cfg, sink);
                    done->store(true, std::memory_order_release);
                });
                entry.poller = Worker{std::move(thread), done};
            } catch (const std::system_error& e) {
                // Still registered, so commands keep working; the card just gets no regular status.
                PELLAX_LOG_WARN(LOG_TARGET, "sonos: cannot start the poll thread for '{}': {}", cfg.name,
                                e.what());
            }
        }
        entries_.emplace(cfg.id, std::move(entry));
    }
    PELLAX_LOG_INFO(LOG_TARGET, "sonos: {} player(s) configured", entries_.size());
}

std::optional<std::string> Registry::player_address(std::string_view id) const {
    std::lock_guard guard(registry_lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.cfg.ip.empty()) return std::nullopt;
    return it->second.cfg.ip;
}

std::optional<std::string> Registry::seed_address() const {
    std::lock_guard guard(registry_lock_);
    for (const auto& [id, entry] : entries_)
        if (!entry.cfg.ip.empty()) return entry.cfg.ip;
    return std::nullopt;
}

std::vector<PlayerCfg> Registry::players() const {
    std::lock_guard guard(registry_lock_);
    std::vector<PlayerCfg> out;
    for (const auto& [id, entry] : entries_) out.push_back(entry.cfg);
    return out;
}

void Registry::refresh_once(const std::string& id, const std::string& address, const Sink& sink) {
    auto wake = std::chrono::steady_clock::now() + REFRESH_DELAY;
    while (!closing_ && std::chrono::steady_clock::now() < wake) std::this_thread::sleep_for(REFRESH_SLICE);
    std::optional<ZoneStatus> status;
    if (!closing_) {
        try {
            status = poll_(address);
        } catch (const std::exception& e) {
            PELLAX_LOG_WARN(LOG_TARGET, "sonos: poll of {} failed: {}", address, e.what());
            status = ZoneStatus{};
        }
    }
    {
        std::lock_guard guard(pending_lock_);
        pending_.erase(id);
    }
    // The registry is not consulted: a player removed meanwhile still gets its report under its id.
    if (status) report(sink, PlayerStatusEvent{id, address, std::move(*status)});
}

void Registry::request_refresh(const Sink& sink, std::string_view id, std::string_view address) {
    std::lock_guard guard(pending_lock_);
    reap(refreshers_);
    auto [it, inserted] = pending_.emplace(id);
    if (!inserted) return;  // one pending per player, whatever address either request named
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread([this, id = std::string(id), address = std::string(address), sink, done] {
            name_this_thread("zone-refresh");
            refresh_once(id, address, sink);
            done->store(true, std::memory_order_release);
        });
        refreshers_.push_back(Worker{std::move(thread), done});
    } catch (const std::system_error& e) {
        pending_.erase(it);  // else this player could never be refreshed again
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: cannot start a status refresh for {}: {}", address, e.what());
    }
}

}  // namespace pellax_players
