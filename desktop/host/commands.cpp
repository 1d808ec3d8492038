#include "commands.hpp"

#include <pthread.h>

#include <exception>
#include <stdexcept>

#include "pellax_core/json_read.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/version.hpp"
#include "shell/args.hpp"

namespace pellax_desktop {

namespace args = pellax_shell::args;
namespace json_read = pellax_core::json_read;
using pellax_shell::Request;
using Json = nlohmann::json;

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

namespace {

std::string fits_neither(const Json& v, const char* name) {
    if (!v.is_object() && !v.is_array()) return json_read::invalid_type(v, std::string("struct ") + name);
    return std::string("invalid value: expected struct ") + name;
}

}  // namespace

std::optional<pellax_core::config::UdpSettings> read_udp_settings_arg(const Json& v, std::string& why) {
    auto s = pellax_core::config::udp_settings_from_value(v);
    if (!s) why = fits_neither(v, "UdpSettings");
    return s;
}

std::optional<pellax_core::config::WsApiSettings> read_ws_api_settings_arg(const Json& v, std::string& why) {
    auto s = pellax_core::config::ws_api_settings_from_value(v);
    if (!s) why = fits_neither(v, "WsApiSettings");
    return s;
}

namespace {

std::string read_attachment(const Json& v, pellax_core::feedback::FeedbackAttachment& att) {
    static const std::vector<std::string_view> FIELDS{"name", "mime", "data"};
    std::string* texts[] = {&att.name, &att.mime, &att.data};
    return json_read::read_record(
        v, "FeedbackAttachment", FIELDS, {true, true, true},
        [&](std::size_t i, const Json& f) { return args::text_field(f, *texts[i]); });
}

}  // namespace

std::optional<pellax_core::feedback::FeedbackPayload> read_feedback_payload(const Json& v, std::string& why) {
    static const std::vector<std::string_view> FIELDS{"displayName", "fromEmail", "subject", "htmlBody",
                                                      "attachments"};
    pellax_core::feedback::FeedbackPayload p;
    std::string* texts[] = {&p.displayName, &p.fromEmail, &p.subject, &p.htmlBody};
    why = json_read::read_record(v, "FeedbackPayload", FIELDS, {true, true, true, true, true},
                                 [&](std::size_t i, const Json& f) -> std::string {
                                     if (i < 4) return args::text_field(f, *texts[i]);
                                     if (!f.is_array()) return json_read::invalid_type(f, "a sequence");
                                     p.attachments.clear();
                                     for (const auto& a : f) {
                                         pellax_core::feedback::FeedbackAttachment att;
                                         if (auto error = read_attachment(a, att); !error.empty())
                                             return error;
                                         p.attachments.push_back(std::move(att));
                                     }
                                     return {};
                                 });
    if (!why.empty()) return std::nullopt;
    return p;
}

const std::vector<std::string>& CommandTable::names() {
    // A table over empty services: building one calls none of them.
    static const std::vector<std::string> NAMES = CommandTable(Services{}).order_;
    return NAMES;
}

void CommandTable::add(const std::string& name, Handler handler) {
    if (!table_.emplace(name, std::move(handler)).second) throw std::logic_error("command added twice: " + name);
    order_.push_back(name);
}

namespace {

// A body that throws (out of memory, a filesystem error) rejects its own request instead of ending the program.
void run_guarded(const Handler& handler, Request& req) {
    try {
        handler(req);
    } catch (const std::exception& e) {
        req.responder.reject(e.what());
    } catch (...) {
        req.responder.reject("command failed with an unknown error");
    }
}

}  // namespace

void CommandTable::add_sync(const std::string& name, Handler handler) {
    add(name, [s = services_, handler = std::move(handler)](Request& req) {
        if (!s->run_sync) return run_guarded(handler, req);
        s->run_sync([handler, r = std::move(req)]() mutable { run_guarded(handler, r); });
    });
}

OrderedWorker::OrderedWorker(std::string name)
    : thread_([this, name = std::move(name)] {
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          std::unique_lock lock(mutex_);
          while (true) {
              wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
              if (jobs_.empty()) return;
              auto job = std::move(jobs_.front());
              jobs_.pop_front();
              lock.unlock();
              job();
              job = nullptr;
              lock.lock();
          }
      }) {}

OrderedWorker::~OrderedWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void OrderedWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool CommandTable::dispatch(Request& req) const {
    const auto it = table_.find(req.cmd);
    if (it == table_.end()) return false;
    it->second(req);
    return true;
}

CommandTable::CommandTable(Services services) : services_(std::make_shared<Services>(std::move(services))) {
    const auto s = services_;

    add_sync("app_version", [](Request& req) { req.responder.resolve(std::string(pellax_core::update::CURRENT_VERSION)); });
    add_sync("machine_serial", [s](Request& req) { req.responder.resolve(s->machine_serial()); });
    add_sync("show_main_window", [s](Request& req) {
        if (!s->main_window_exists()) return req.responder.reject("main window not found");
        if (auto e = s->show_main()) return req.responder.reject(*e);
        if (auto e = s->focus_main()) return req.responder.reject(*e);
        s->mark_window_shown();
        req.responder.resolve(nullptr);
    });
    add_sync("probe_url", [s](Request& req) {
        args::Reader r("probe_url", req.args);
        auto url = r.text("url");
        if (!r.ok()) return req.responder.reject(r.error());
        req.responder.resolve(s->probe_url(*url));
    });
    add_sync("open_url", [s](Request& req) {
        args::Reader r("open_url", req.args);
        auto url = r.text("url");
        if (!r.ok()) return req.responder.reject(r.error());
        if (!is_http_url(*url)) return req.responder.reject("only http(s) URLs are allowed");
        if (auto e = s->open_uri(*url)) return req.responder.reject(*e);
        req.responder.resolve(nullptr);
    });
    add_sync("check_update", [s](Request& req) {
        req.responder.resolve_json(s->check_update().dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    add_sync("run_update", [s](Request& req) {
        args::Reader r("run_update", req.args);
        auto url = r.text("url");
        auto sha = r.text("sha256");
        if (!r.ok()) return req.responder.reject(r.error());
        const auto d = s->download_update(*url, *sha);
        if (!d.path) return req.responder.reject(d.error);
        PELLAX_LOG_INFO(LOG_TARGET, "update saved to {}, launching installer", d.path->string());
        if (auto e = s->open_file(*d.path)) return req.responder.reject(*e);
        s->request_exit(0);  // the installer takes over
        req.responder.resolve(nullptr);
    });
    add_sync("load_settings", [s](Request& req) {
        auto r = s->read_settings();
        if (!r.value) return req.responder.reject(r.error);
        req.responder.resolve(*r.value);
    });
    add_sync("save_settings", [s](Request& req) {
        args::Reader r("save_settings", req.args);
        auto patch = r.any("settings");
        if (!r.ok()) return req.responder.reject(r.error());
        if (auto e = s->merge_settings(*patch)) return req.responder.reject(*e);
        req.responder.resolve(nullptr);
    });
    add_sync("send_feedback", [s](Request& req) {
        args::Reader r("send_feedback", req.args);
        auto payload = r.record<pellax_core::feedback::FeedbackPayload>("payload", read_feedback_payload);
        if (!r.ok()) return req.responder.reject(r.error());
        if (auto e = s->send_feedback(*payload)) return req.responder.reject(*e);
        req.responder.resolve(nullptr);
    });
    add_sync("ws_api_status", [s](Request& req) {
        req.responder.resolve_json(s->ws_api_status().dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    add_sync("get_udp_settings", [s](Request& req) {
        req.responder.resolve(pellax_core::config::udp_settings_to_value(s->udp_settings()));
    });
    add_sync("set_udp_settings", [s](Request& req) {
        args::Reader r("set_udp_settings", req.args);
        auto settings = r.record<pellax_core::config::UdpSettings>("settings", read_udp_settings_arg);
        if (!r.ok()) return req.responder.reject(r.error());
        if (auto e = s->set_udp_settings(*settings)) return req.responder.reject(*e);
        req.responder.resolve(nullptr);
    });
    add_sync("get_ws_api_settings", [s](Request& req) {
        req.responder.resolve(pellax_core::config::ws_api_settings_to_value(s->ws_api_settings()));
    });
    add_sync("set_ws_api_settings", [s](Request& req) {
        args::Reader r("set_ws_api_settings", req.args);
        auto settings = r.record<pellax_core::config::WsApiSettings>("settings", read_ws_api_settings_arg);
        if (!r.ok()) return req.responder.reject(r.error());
        if (auto e = s->set_ws_api_settings(*settings)) return req.responder.reject(*e);
        req.responder.resolve(nullptr);
    });
    add_sync("ws_api_push", [s](Request& req) {
        args::Reader r("ws_api_push", req.args);
        auto snapshot = r.record<pellax_core::ws_api::PushSnapshot>(
            "snapshot", [](const Json& v, std::string& why) -> std::optional<pellax_core::ws_api::PushSnapshot> {
                auto res = pellax_core::ws_api::read_push_snapshot(v);
                if (!res.snapshot) why = res.error;
                return std::move(res.snapshot);
            });
        if (!r.ok()) return req.responder.reject(r.error());
        s->ws_api_push(*snapshot);
        req.responder.resolve(nullptr);
    });

    auto zones = std::shared_ptr<const sonos::ZoneServices>(s, &s->zones);
    sonos::register_zone_commands(zones, [this](const std::string& name, Handler h) { add(name, std::move(h)); });
}

}  // namespace pellax_desktop
