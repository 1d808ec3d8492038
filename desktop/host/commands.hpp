// The command table: the commands of the page, by exact name. The synchronous commands run on the calling
// (main) thread; the zone commands read their arguments there and then run on the zone runtime
// (zone_commands). Everything the bodies reach outside this file comes in through Services, so the table is
// plain C++.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellax_core/config.hpp"
#include "pellax_core/feedback.hpp"
#include "pellax_core/ws_api.hpp"
#include "shell/shell.hpp"
#include "zone_commands.hpp"

namespace pellax_desktop {

inline constexpr const char* LOG_TARGET = "vannodore_pellax_lib";

struct Services {
    // The window `main` and the process.
    std::function<bool()> main_window_exists;
    std::function<std::optional<std::string>()> show_main;   // error text on failure
    std::function<std::optional<std::string>()> focus_main;  // error text on failure
    std::function<void(int)> request_exit;
    // Hands a URI to the desktop's default handler; the error text on failure.
    std::function<std::optional<std::string>(const std::string& uri)> open_uri;
    std::function<std::optional<std::string>(const std::filesystem::path& file)> open_file;

    // Core services.
    std::function<std::string()> machine_serial;
    std::function<bool(const std::string& url)> probe_url;
    std::function<nlohmann::ordered_json()> check_update;
    struct Download {
        std::optional<std::filesystem::path> path;
        std::string error;
    };
    std::function<Download(const std::string& url, const std::string& sha256)> download_update;
    std::function<pellax_core::config::JsonOrError()> read_settings;
    std::function<std::optional<std::string>(const nlohmann::json& patch)> merge_settings;
    std::function<std::optional<std::string>(const pellax_core::feedback::FeedbackPayload&)> send_feedback;
    std::function<nlohmann::ordered_json()> ws_api_status;
    std::function<pellax_core::config::UdpSettings()> udp_settings;
    std::function<std::optional<std::string>(const pellax_core::config::UdpSettings&)> set_udp_settings;
    std::function<pellax_core::config::WsApiSettings()> ws_api_settings;
    std::function<std::optional<std::string>(const pellax_core::config::WsApiSettings&)> set_ws_api_settings;
    std::function<void(const pellax_core::ws_api::PushSnapshot&)> ws_api_push;

    // Set by show_main_window once the window was shown and focused.
    std::function<void()> mark_window_shown;

    // Where the synchronous commands run, one after another in arrival order; empty: on the calling thread.
    std::function<void(std::function<void()>)> run_sync;

    // Zone control and where its jobs run.
    sonos::ZoneServices zones;
};

using Handler = std::function<void(pellax_shell::Request&)>;

// One thread that runs jobs one after another, in the order they were posted. The synchronous commands run here
// so that a slow one (an update check, a feedback mail) never stops the window from painting.
class OrderedWorker {
public:
    explicit OrderedWorker(std::string name);
    ~OrderedWorker();  // runs what was posted, then joins
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;
    void post(std::function<void()> job);

private:
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::jthread thread_;
};

class CommandTable {
public:
    explicit CommandTable(Services services);

    // Runs the command named exactly `req.cmd`; false when there is none (the shell then rejects the request).
    bool dispatch(pellax_shell::Request& req) const;
    // Every command name, in the order of the table.
    static const std::vector<std::string>& names();

private:
    void add(const std::string& name, Handler handler);
    void add_sync(const std::string& name, Handler handler);  // runs through Services::run_sync
    std::shared_ptr<Services> services_;
    std::map<std::string, Handler, std::less<>> table_;
    std::vector<std::string> order_;  // the names as they were added
};

// Record readers of the command arguments: object form (exact keys, others ignored) or array form (the fields in
// order). Absent with `why` set when the value does not fit.
std::optional<pellax_core::config::UdpSettings> read_udp_settings_arg(const nlohmann::json& v, std::string& why);
std::optional<pellax_core::config::WsApiSettings> read_ws_api_settings_arg(const nlohmann::json& v,
                                                                           std::string& why);
std::optional<pellax_core::feedback::FeedbackPayload> read_feedback_payload(const nlohmann::json& v,
                                                                           std::string& why);

// Whether `url` may be handed to the browser: it begins with exactly "http://" or "https://".
bool is_http_url(std::string_view url);

}  // namespace pellax_desktop
