#include "zone_commands.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "pellax_core/json_read.hpp"
#include "pellax_core/log.hpp"
#include "shell/args.hpp"

namespace pellax_desktop::sonos {

namespace args = pellax_shell::args;
namespace json_read = pellax_core::json_read;
using pellax_shell::Request;
using Json = nlohmann::json;

// ---- runtime ----

struct ZoneRuntime::Workers {
    std::mutex mutex;  // guards tasks and stopping
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::jthread> threads;

    void loop() {
        pthread_setname_np(pthread_self(), "zone-worker");
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return stopping || !tasks.empty(); });
            if (tasks.empty()) return;  // stopping with nothing left
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
};

ZoneRuntime::ZoneRuntime(std::size_t workers, BlockingPool::Options pool)
    : workers_(std::make_unique<Workers>()), pool_(std::move(pool)) {
    if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    for (std::size_t i = 0; i < workers; ++i) workers_->threads.emplace_back([w = workers_.get()] { w->loop(); });
}

ZoneRuntime::~ZoneRuntime() {
    {
        std::lock_guard lock(workers_->mutex);
        workers_->stopping = true;
    }
    workers_->wake.notify_all();
    workers_->threads.clear();
}

void ZoneRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(workers_->mutex);
        workers_->tasks.push_back(std::move(task));
    }
    workers_->wake.notify_one();
}

// ---- records ----

std::optional<PlayerCfg> read_player_cfg(const Json& v, std::string& why) {
    static const std::vector<std::string_view> FIELDS{"id", "name", "ip"};
    PlayerCfg cfg;
    std::string* texts[] = {&cfg.id, &cfg.name, &cfg.ip};
    why =
        json_read::read_record(v, "PlayerCfg", FIELDS, {true, true, true},
                               [&](std::size_t i, const Json& f) { return args::text_field(f, *texts[i]); });
    if (!why.empty()) return std::nullopt;
    return cfg;
}

std::optional<std::vector<PlayerCfg>> read_players(const Json& v, std::string& why) {
    if (!v.is_array()) {
        why = json_read::invalid_type(v, "a sequence");
        return std::nullopt;
    }
    std::vector<PlayerCfg> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto cfg = read_player_cfg(e, why);
        if (!cfg) return std::nullopt;
        out.push_back(std::move(*cfg));
    }
    return out;
}

std::optional<PlayMode> read_play_mode(const Json& v, std::string& why) {
    static const std::vector<std::string_view> FIELDS{"automation", "randomize"};
    PlayMode mode;
    bool* flags[] = {&mode.automation, &mode.randomize};
    why = json_read::read_record(
        v, "PlayMode", FIELDS, {false, false},
        [&](std::size_t i, const Json& f) { return args::bool_field(f, *flags[i]); }, 0);
    if (!why.empty()) return std::nullopt;
    return mode;
}

// ---- commands ----

namespace {

using Add = std::function<void(const std::string&, std::function<void(Request&)>)>;

std::string to_text(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// run_blocking: one job on the pool; its result, or the failure value when it ends without one, answers the page.
template <class T>
void run_blocking(ZoneRuntime& runtime, const pellax_shell::Responder& responder, std::function<T()> job,
                  T failure) {
    auto answer = [responder](const T& value) {
        if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
            responder.resolve_json(to_text(value));
        else
            responder.resolve(value);
    };
    auto fail = [answer, failure](const std::string& why) {
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: blocking task did not complete: {}", why);
        answer(failure);
    };
    runtime.pool().submit(BlockingPool::Job{
        [job = std::move(job), answer, fail] {
            std::optional<T> result;
            std::string why;
            try {
                result = job();
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
                why = "the job ended abnormally";
            }
            if (result)
                answer(*result);
            else
                fail(why);
        },
        fail,
    });
}

}  // namespace

void register_zone_commands(const std::shared_ptr<const ZoneServices>& z, const Add& add) {
    add("sonos_discover", [z](Request& req) {
        args::Reader r("sonos_discover", req.args);
        const auto deep = r.optional_boolean("deep", false);
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<nlohmann::ordered_json>(
            *z->runtime, req.responder,
            [z, d = *deep] { return pellax_players::discover_result_json(z->control->discover_zones(d)); },
            pellax_players::discover_result_json({}));
    });
    add("sonos_add_zone", [z](Request& req) {
        args::Reader r("sonos_add_zone", req.args);
        auto ip = r.text("ip");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<nlohmann::ordered_json>(
            *z->runtime, req.responder,
            [z, ip = std::move(*ip)] {
                return pellax_players::discover_result_json(z->control->add_zone(ip));
            },
            pellax_players::discover_result_json({}));
    });
    add("sonos_set_players", [z](Request& req) {
        args::Reader r("sonos_set_players", req.args);
        auto players = r.record<std::vector<PlayerCfg>>("players", read_players);
        if (!r.ok()) return req.responder.reject(r.error());
        auto sink = z->sink();
        z->runtime->spawn([z, sink, players = std::move(*players), responder = req.responder] {
            z->control->set_players(sink, players);
            responder.resolve(nullptr);
        });
    });
    add("sonos_transport", [z](Request& req) {
        args::Reader r("sonos_transport", req.args);
        auto id = r.text("id");
        auto action = r.text("action");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), action = std::move(*action)] {
                return z->control->transport(sink, id, action);
            },
            false);
    });
    add("sonos_set_volume", [z](Request& req) {
        args::Reader r("sonos_set_volume", req.args);
        auto id = r.text("id");
        auto volume = r.i32("volume");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), v = *volume] {
                return z->control->set_volume(sink, id, v);
            },
            false);
    });
    add("sonos_set_mute", [z](Request& req) {
        args::Reader r("sonos_set_mute", req.args);
        auto id = r.text("id");
        auto mute = r.boolean("mute");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), m = *mute] {
                return z->control->set_mute(sink, id, m);
            },
            false);
    });
    add("sonos_seek", [z](Request& req) {
        args::Reader r("sonos_seek", req.args);
        auto id = r.text("id");
        auto position = r.i64("positionMs");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), p = *position] {
                return z->control->seek(sink, id, p);
            },
            false);
    });
    add("sonos_leave_group", [z](Request& req) {
        args::Reader r("sonos_leave_group", req.args);
        auto id = r.text("id");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id)] { return z->control->leave_group(sink, id); }, false);
    });
    add("sonos_group_join", [z](Request& req) {
        args::Reader r("sonos_group_join", req.args);
        auto uuid = r.text("uuid");
        auto target = r.text("targetUuid");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, uuid = std::move(*uuid), target = std::move(*target)] {
                return z->control->group_join(uuid, target);
            },
            false);
    });
    add("sonos_browse", [z](Request& req) {
        args::Reader r("sonos_browse", req.args);
        auto id = r.text("id");
        auto kind = r.text("kind");
        auto arg = r.text("arg");
        auto refresh = r.boolean("refresh");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<nlohmann::ordered_json>(
            *z->runtime, req.responder,
            [z, id = std::move(*id), kind = std::move(*kind), arg = std::move(*arg), refresh = *refresh] {
                return pellax_players::browse_result_json(z->control->browse(id, kind, arg, refresh));
            },
            pellax_players::browse_result_json({}));
    });
    add("sonos_play_item", [z](Request& req) {
        args::Reader r("sonos_play_item", req.args);
        auto id = r.text("id");
        auto uri = r.text("uri");
        auto metadata = r.text("metadata");
        auto track = r.u32("track");
        auto mode = r.record<PlayMode>("mode", read_play_mode);
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), uri = std::move(*uri), metadata = std::move(*metadata),
             track = *track, mode = *mode] {
                return z->control->play_item(sink, id, uri, metadata, track, mode.automation, mode.randomize);
            },
            false);
    });
    add("sonos_artwork", [z](Request& req) {
        args::Reader r("sonos_artwork", req.args);
        auto id = r.text("id");
        auto key = r.text("artKey");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<std::string>(
            *z->runtime, req.responder,
            [z, id = std::move(*id), key = std::move(*key)] { return z->control->artwork(id, key); },
            std::string());
    });
}

}  // namespace pellax_desktop::sonos
