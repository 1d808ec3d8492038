#include "zone_commands.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "pellax_core/log.hpp"
#include "shell/args.hpp"

namespace pellax_desktop::sonos {

namespace args = pellax_shell::args;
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

namespace {

// Field values of a record given as an object (by exact key) or as an array (by position).
struct Fields {
    std::vector<const Json*> values;  // null for an absent optional field
};

std::optional<Fields> record_fields(const Json& v, const std::vector<std::pair<const char*, bool>>& fields,
                                    std::size_t min_array, const char* name, std::string& why) {
    Fields out;
    if (v.is_object()) {
        for (const auto& [key, required] : fields) {
            const auto it = v.find(key);
            if (it == v.end()) {
                if (required) {
                    why = std::string("missing field `") + key + "`";
                    return std::nullopt;
                }
                out.values.push_back(nullptr);
            } else {
                out.values.push_back(&*it);
            }
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() < min_array || v.size() > fields.size()) {
            why = "invalid length " + std::to_string(v.size()) + ", expected struct " + name + " with " +
                  (min_array == fields.size() ? std::to_string(fields.size())
                                              : std::to_string(min_array) + " to " + std::to_string(fields.size())) +
                  " elements";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) out.values.push_back(i < v.size() ? &v[i] : nullptr);
        return out;
    }
    why = args::invalid_type(v, std::string("struct ") + name);
    return std::nullopt;
}

bool text_field(const Json* v, std::string& out, std::string& why) {
    auto t = args::as_text(*v, &why);
    if (t) out = std::move(*t);
    return t.has_value();
}

}  // namespace

std::optional<PlayerCfg> read_player_cfg(const Json& v, std::string& why) {
    const auto f = record_fields(v, {{"id", true}, {"name", true}, {"ip", true}}, 3, "PlayerCfg", why);
    if (!f) return std::nullopt;
    PlayerCfg cfg;
    if (!text_field(f->values[0], cfg.id, why) || !text_field(f->values[1], cfg.name, why) ||
        !text_field(f->values[2], cfg.ip, why))
        return std::nullopt;
    return cfg;
}

std::optional<std::vector<PlayerCfg>> read_players(const Json& v, std::string& why) {
    if (!v.is_array()) {
        why = args::invalid_type(v, "a sequence");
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
    const auto f = record_fields(v, {{"automation", false}, {"randomize", false}}, 0, "PlayMode", why);
    if (!f) return std::nullopt;
    PlayMode mode;
    bool* targets[2] = {&mode.automation, &mode.randomize};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!f->values[i]) continue;
        const auto b = args::as_bool(*f->values[i], &why);
        if (!b) return std::nullopt;
        *targets[i] = *b;
    }
    return mode;
}

nlohmann::ordered_json empty_discover_result() {
    nlohmann::ordered_json r;
    r["zones"] = nlohmann::ordered_json::array();
    return r;
}

nlohmann::ordered_json empty_browse_result() {
    nlohmann::ordered_json r;
    r["ok"] = false;
    r["items"] = nlohmann::ordered_json::array();
    return r;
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
            *z->runtime, req.responder, [z, d = *deep] { return z->discover(d); }, empty_discover_result());
    });
    add("sonos_add_zone", [z](Request& req) {
        args::Reader r("sonos_add_zone", req.args);
        auto ip = r.text("ip");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<nlohmann::ordered_json>(
            *z->runtime, req.responder, [z, ip = std::move(*ip)] { return z->add_zone(ip); },
            empty_discover_result());
    });
    add("sonos_set_players", [z](Request& req) {
        args::Reader r("sonos_set_players", req.args);
        auto players = r.record<std::vector<PlayerCfg>>("players", read_players);
        if (!r.ok()) return req.responder.reject(r.error());
        auto sink = z->sink();
        z->runtime->spawn([z, sink, players = std::move(*players), responder = req.responder] {
            z->set_players(sink, players);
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
                return z->transport(sink, id, action);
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
            [z, sink = z->sink(), id = std::move(*id), v = *volume] { return z->set_volume(sink, id, v); }, false);
    });
    add("sonos_set_mute", [z](Request& req) {
        args::Reader r("sonos_set_mute", req.args);
        auto id = r.text("id");
        auto mute = r.boolean("mute");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), m = *mute] { return z->set_mute(sink, id, m); }, false);
    });
    add("sonos_seek", [z](Request& req) {
        args::Reader r("sonos_seek", req.args);
        auto id = r.text("id");
        auto position = r.i64("positionMs");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, sink = z->sink(), id = std::move(*id), p = *position] { return z->seek(sink, id, p); }, false);
    });
    add("sonos_leave_group", [z](Request& req) {
        args::Reader r("sonos_leave_group", req.args);
        auto id = r.text("id");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder, [z, sink = z->sink(), id = std::move(*id)] { return z->leave_group(sink, id); },
            false);
    });
    add("sonos_group_join", [z](Request& req) {
        args::Reader r("sonos_group_join", req.args);
        auto uuid = r.text("uuid");
        auto target = r.text("targetUuid");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<bool>(
            *z->runtime, req.responder,
            [z, uuid = std::move(*uuid), target = std::move(*target)] { return z->group_join(uuid, target); }, false);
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
                return z->browse(id, kind, arg, refresh);
            },
            empty_browse_result());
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
             track = *track, mode = *mode] { return z->play_item(sink, id, uri, metadata, track, mode); },
            false);
    });
    add("sonos_artwork", [z](Request& req) {
        args::Reader r("sonos_artwork", req.args);
        auto id = r.text("id");
        auto key = r.text("artKey");
        if (!r.ok()) return req.responder.reject(r.error());
        run_blocking<std::string>(
            *z->runtime, req.responder, [z, id = std::move(*id), key = std::move(*key)] { return z->artwork(id, key); },
            std::string());
    });
}

}  // namespace pellax_desktop::sonos
