#include "host.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <future>
#include <memory>

#include "commands.hpp"
#include "pellax_core/http.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/machine_info.hpp"
#include "pellax_core/maker.hpp"
#include "pellax_core/udp.hpp"
#include "pellax_core/update.hpp"
#include "pellax_core/ws_api.hpp"
#include "pellax_players/operations.hpp"
#include "pellax_players/registry.hpp"
#include "startup.hpp"

namespace pellax_desktop {

using pellax_shell::AppHandle;

namespace {

constexpr const char* STATUS_EVENT = "sonos://status";
// Each zone reports once a poll; a status that waits this long for others is still shown well within its
// poll, and the page hears 99 zones in about ten calls a second instead of one call for every status.
constexpr std::chrono::milliseconds STATUS_BATCH_WINDOW{100};
static_assert(STATUS_BATCH_WINDOW * 10 <= pellax_players::POLL_INTERVAL,
              "a batch must stay well within a poll");

// The application states of the host and what the commands need beside them. One per process, created by
// host_init and never destroyed: the process ends with _exit while zone threads may still hold the sink.
struct HostState {
    pellax_core::ws_api::AppWsApi ws;  // AppWsApi
    pellax_core::udp::State udp;       // State
    sonos::SonosSink sink;             // SonosSink: set once by setup, before any command
    std::optional<AppHandle> app;      // set by setup
    sonos::ZoneRuntime runtime;
    OrderedWorker sync{"sync-commands"};  // the synchronous commands, in arrival order
    std::unique_ptr<CommandTable> table;
};

HostState* g_host = nullptr;

// The desktop's default handler for `uri`, looked up as GIO's own launcher does: by the scheme, else by what the
// address names.
GAppInfo* default_handler(const std::string& uri) {
    GAppInfo* app = nullptr;
    if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
        if (*scheme) app = g_app_info_get_default_for_uri_scheme(scheme);
        g_free(scheme);
    }
    if (!app) {
        GFile* file = g_file_new_for_uri(uri.c_str());
        app = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    }
    return app;
}

void child_setup(gpointer) { restore_open_file_limit(); }

// A default handler that GIO would start as our child is started here, with the open-file limit the program found
// at start rather than the raised one. Absent when the handler is someone else's to start (activated over D-Bus,
// or none found here): GIO's launcher then goes on as usual. Otherwise the launch's error, if any.
std::optional<std::optional<std::string>> spawn_default(const std::string& uri) {
    GAppInfo* app = default_handler(uri);
    if (!app) return std::nullopt;
    std::optional<std::optional<std::string>> outcome;
    if (G_IS_DESKTOP_APP_INFO(app) && !g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app), "DBusActivatable")) {
        char* text = const_cast<char*>(uri.c_str());
        GList uris{text, nullptr, nullptr};
        GError* error = nullptr;
        if (g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                      child_setup, nullptr, nullptr, nullptr, &error)) {
            outcome.emplace();
        } else {
            outcome.emplace(error ? error->message : "no application could be started");
        }
        if (error) g_error_free(error);
    }
    g_object_unref(app);
    return outcome;
}

std::optional<std::string> launch_default(const std::string& uri) {
    if (auto spawned = spawn_default(uri)) return *spawned;
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error ? error->message : "no application could be started";
    if (error) g_error_free(error);
    return text;
}

constexpr std::chrono::seconds DELIVERY_BOUND{10};

// Hands `uri` to the desktop's default handler and waits, at most `bound`, until the handler has taken it. An
// opener that is a D-Bus-activated application is sent its request after the launch call returned, and the bus
// drops a request whose sender left before the opener was up: a program about to end must wait for the answer,
// not only for the write. After the bound the request counts as handed over.
std::optional<std::string> launch_default_delivered(const std::string& uri, std::chrono::milliseconds bound) {
    if (auto spawned = spawn_default(uri)) return *spawned;  // a child of ours has its argument already
    struct Outcome {
        bool done = false;
        GError* error = nullptr;
    };
    auto* outcome = new Outcome;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            g_app_info_launch_default_for_uri_finish(result, &o->error);
            o->done = true;
        },
        outcome);
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer, [](gpointer p) { *static_cast<bool*>(p) = true; return gboolean(G_SOURCE_REMOVE); }, &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!outcome->done && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!outcome->done) g_cancellable_cancel(cancel);
    for (int i = 0; !outcome->done && i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
    g_object_unref(cancel);
    std::optional<std::string> result;
    if (outcome->done && outcome->error && !timed_out) result = outcome->error->message;
    if (!outcome->done) return std::nullopt;  // the context goes unread: its callback can no longer come
    if (outcome->error) g_error_free(outcome->error);
    delete outcome;
    g_main_context_unref(context);
    return result;
}

// Runs `fn` on the main thread and waits for its result.
template <class T>
T call_on_main(const AppHandle& app, std::function<T()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    app.run_on_main([fn = std::move(fn), done] { done->set_value(fn()); });
    return result.get();
}

pellax_core::ws_api::Emitter make_emitter(const AppHandle& app) {
    return [app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); };
}

Services real_services(HostState& host) {
    Services s;
    // The window lives on the main thread; the synchronous commands run on `sync` and wait for it there.
    s.main_window_exists = [&host] {
        return call_on_main<bool>(*host.app, [&host] { return host.app->get_window("main").has_value(); });
    };
    s.show_main = [&host] {
        return call_on_main<std::optional<std::string>>(*host.app, [&host]() -> std::optional<std::string> {
            auto w = host.app->get_window("main");
            if (!w) return "main window not found";
            return w->show();
        });
    };
    s.focus_main = [&host] {
        return call_on_main<std::optional<std::string>>(*host.app, [&host]() -> std::optional<std::string> {
            auto w = host.app->get_window("main");
            if (!w) return "main window not found";
            return w->set_focus();
        });
    };
    s.request_exit = [&host](int code) { host.app->request_exit(code); };
    s.open_uri = launch_default;
    s.open_file = [](const std::filesystem::path& file) -> std::optional<std::string> {
        GError* error = nullptr;
        char* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, &error);
        if (!uri) {
            std::string text = error ? error->message : "invalid file name";
            if (error) g_error_free(error);
            return text;
        }
        // The program ends right after handing over the installer.
        auto result = launch_default_delivered(uri, DELIVERY_BOUND);
        g_free(uri);
        return result;
    };
    s.mark_window_shown = [] { main_window_shown.exchange(true); };
    s.run_sync = [&host](std::function<void()> job) { host.sync.post(std::move(job)); };

    s.machine_serial = pellax_core::machine_info::machine_serial_cached;
    s.probe_url = [](const std::string& url) { return pellax_core::http::http_probe(url); };
    s.check_update = [] {
        return pellax_core::update::to_json(
            pellax_core::update::check_update(pellax_core::maker::load().settings.update_base_url));
    };
    s.download_update = [](const std::string& url, const std::string& sha) {
        auto r = pellax_core::update::download_update(url, sha);
        return Services::Download{std::move(r.path), std::move(r.error)};
    };
    s.read_settings = pellax_core::config::read_settings;
    s.merge_settings = pellax_core::config::merge_settings;
    s.send_feedback = [](const pellax_core::feedback::FeedbackPayload& p) -> std::optional<std::string> {
        auto r = pellax_core::feedback::send_feedback_mail(p, pellax_core::maker::load().settings);
        if (r.ok()) return std::nullopt;
        return r.error;
    };
    s.ws_api_status = [&host] {
        return pellax_core::ws_api::ws_api_status_to_value(pellax_core::ws_api::read_ws_api_status(host.ws));
    };
    s.udp_settings = pellax_core::config::read_udp_settings;
    s.set_udp_settings = [&host](const pellax_core::config::UdpSettings& settings) {
        return pellax_core::udp::apply_udp_settings(make_emitter(*host.app), host.udp, settings);
    };
    s.ws_api_settings = pellax_core::config::read_ws_api_settings;
    s.set_ws_api_settings = [&host](const pellax_core::config::WsApiSettings& settings) {
        return pellax_core::ws_api::apply_ws_api_settings(make_emitter(*host.app), host.ws, settings);
    };
    s.ws_api_push = [&host](const pellax_core::ws_api::PushSnapshot& snapshot) {
        pellax_core::ws_api::apply_snapshot(host.ws, snapshot);
    };

    s.zones.control = &pellax_players::zone_control();
    s.zones.sink = [&host] { return host.sink; };
    s.zones.runtime = &host.runtime;
    return s;
}

}  // namespace

void host_init() {
    g_host = new HostState();
    g_host->table = std::make_unique<CommandTable>(real_services(*g_host));
}

void setup(const AppHandle& app) {
    HostState& host = *g_host;
    host.app = app;

    app.batch_event(STATUS_EVENT, STATUS_BATCH_WINDOW);
    // SonosSink: each status becomes one event; a failure to emit is dropped.
    host.sink = std::make_shared<const sonos::SinkFn>([app](pellax_sonos::device::PlayerStatusEvent event) {
        try {
            app.emit(STATUS_EVENT, pellax_sonos::device::status_event_to_json(event));
        } catch (...) {
        }
    });

    pellax_core::maker::report_load_error();

    const auto emit = make_emitter(app);
    const auto udp = pellax_core::config::read_udp_settings();
    if (auto error = pellax_core::udp::start_udp(emit, host.udp, udp)) PELLAX_LOG_WARN(LOG_TARGET, "{}", *error);

    const auto ws = pellax_core::config::read_ws_api_settings();
    if (ws.enabled) {
        const double top = ws.faderMaxPlus10Db ? 10.0 : 0.0;
        if (auto error = pellax_core::ws_api::start_ws_api(emit, host.ws, ws.port, top, ws.token))
            PELLAX_LOG_WARN(LOG_TARGET, "ws control api not listening on port {}: {}", ws.port, *error);
    }
}

bool invoke_handler(const AppHandle&, pellax_shell::Request& req) { return g_host->table->dispatch(req); }

void on_second_instance(const AppHandle& app, std::vector<std::string>, std::string) {
    auto window = app.get_window("main");
    if (!window) return;
    // Each step goes ahead whatever the one before gave.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void on_window_event(const AppHandle& app, const pellax_shell::Window& window, pellax_shell::WindowEvent event) {
    if (event == pellax_shell::WindowEvent::close_requested && window.label() == "main") app.request_exit(0);
}

}  // namespace pellax_desktop
