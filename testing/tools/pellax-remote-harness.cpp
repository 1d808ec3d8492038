// Runs the two remote-control servers (the UDP remote and the control API) from the settings folder, as the
// desktop host does, without a window, so that independent clients can be tested against them.
//
// stdout, one JSON object per line:
//   {"ready":{"udp":null|"error","wsApi":null|"error"}}       once, after both servers were started
//   {"event":"udp-command"|"ws-api:set","payload":{...}}     every emitted event
//   {"reply":"push"|"udp"|"wsApi"|"status","ok":true|false,"error":"..."}   one per stdin line
// stdin, one JSON value per line:
//   {"players":[...]} (or the array form)   a card snapshot for the control API (`ws_api_push`)
//   {"udp":{...}}                            new UDP remote settings (`set_udp_settings`)
//   {"wsApi":{...}}                          new control API settings (`set_ws_api_settings`)
//   {"status":null}                          the control API's status (`ws_api_status`), in "status"
// End of input stops both servers and ends the program with 0.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "pellax_core/config.hpp"
#include "pellax_core/udp.hpp"
#include "pellax_core/ws_api.hpp"
#include "pellax_core/ws_api_json.hpp"

namespace {

using nlohmann::json;
namespace config = pellax_core::config;
namespace udp = pellax_core::udp;
namespace ws_api = pellax_core::ws_api;

std::mutex output_mutex;  // one line at a time from the main, UDP and accept threads

void print_line(const nlohmann::ordered_json& value) {
    const std::string text = ws_api::dump_compact(value);
    std::lock_guard lock(output_mutex);
    std::cout << text << '\n' << std::flush;
}

nlohmann::ordered_json error_or_null(const std::optional<std::string>& error) {
    return error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
}

void reply(const char* what, const std::optional<std::string>& error) {
    nlohmann::ordered_json line;
    line["reply"] = what;
    line["ok"] = !error.has_value();
    if (error) line["error"] = *error;
    print_line(line);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    const auto emit = [](const std::string& event, const json& payload) {
        nlohmann::ordered_json line;
        line["event"] = event;
        line["payload"] = nlohmann::ordered_json(payload);
        print_line(line);
    };

    udp::State udp_state;
    ws_api::AppWsApi ws_app;

    // As the desktop's setup hook: the UDP remote always (it decides itself whether it runs), the control API
    // when enabled.
    const auto udp_error = udp::start_udp(emit, udp_state, config::read_udp_settings());
    std::optional<std::string> ws_error;
    if (const auto settings = config::read_ws_api_settings(); settings.enabled) {
        ws_error = ws_api::start_ws_api(emit, ws_app, settings.port, settings.faderMaxPlus10Db ? 10.0 : 0.0,
                                        settings.token);
    }
    {
        nlohmann::ordered_json ready;
        ready["ready"]["udp"] = error_or_null(udp_error);
        ready["ready"]["wsApi"] = error_or_null(ws_error);
        print_line(ready);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const json command = json::parse(line, nullptr, false);
        if (command.is_discarded()) {
            reply("error", "not JSON");
            continue;
        }
        if (command.is_object() && command.contains("udp")) {
            const auto settings = config::udp_settings_from_value(command["udp"]);
            reply("udp", settings ? udp::apply_udp_settings(emit, udp_state, *settings)
                                  : std::optional<std::string>("invalid UdpSettings"));
        } else if (command.is_object() && command.contains("wsApi")) {
            const auto settings = config::ws_api_settings_from_value(command["wsApi"]);
            reply("wsApi", settings ? ws_api::apply_ws_api_settings(emit, ws_app, *settings)
                                    : std::optional<std::string>("invalid WsApiSettings"));
        } else if (command.is_object() && command.contains("status")) {
            nlohmann::ordered_json out;
            out["reply"] = "status";
            out["ok"] = true;
            out["status"] = ws_api::ws_api_status_to_value(ws_api::read_ws_api_status(ws_app));
            print_line(out);
        } else {
            auto snapshot = ws_api::read_push_snapshot(command);
            if (snapshot.snapshot) ws_api::apply_snapshot(ws_app, *snapshot.snapshot);
            reply("push", snapshot.snapshot ? std::nullopt : std::optional<std::string>(snapshot.error));
        }
    }
    ws_api::stop_ws_api(ws_app);
    return 0;
}
