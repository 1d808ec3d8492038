// The page's commands as the command table reads them: part 0 is the command name, part 1 its argument JSON.
// Every service behind the table is a fake that touches nothing, so only the argument readers and the answers
// run for real; each request must be answered exactly once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "fuzz_support.hpp"
#include "zone_commands.hpp"

namespace desktop = pellax_desktop;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

desktop::CommandTable* table = nullptr;

// Zone operations that reach no speaker: each answers at once.
struct NullZones final : pellax_players::ZoneOperations {
    void set_players(const pellax_players::Sink&, const std::vector<pellax_players::PlayerCfg>&) override {}
    bool set_volume(const pellax_players::Sink&, std::string_view, std::int32_t) override { return true; }
    bool set_mute(const pellax_players::Sink&, std::string_view, bool) override { return true; }
    bool seek(const pellax_players::Sink&, std::string_view, std::int64_t) override { return true; }
    bool transport(const pellax_players::Sink&, std::string_view, std::string_view) override { return true; }
    bool leave_group(const pellax_players::Sink&, std::string_view) override { return true; }
    bool play_item(const pellax_players::Sink&, std::string_view, std::string_view, std::string_view, std::uint32_t,
                   bool, bool) override {
        return true;
    }
    bool group_join(std::string_view, std::string_view) override { return true; }
    std::vector<pellax_players::ZoneInfo> discover_zones(bool) override { return {}; }
    std::vector<pellax_players::ZoneInfo> add_zone(std::string_view) override { return {}; }
    pellax_players::BrowseResult browse(std::string_view, std::string_view, std::string_view, bool) override {
        return {};
    }
    std::string artwork(std::string_view, std::string_view) override { return {}; }
};

desktop::Services fake_services(desktop::sonos::ZoneRuntime* runtime) {
    desktop::Services s;
    s.main_window_exists = [] { return true; };
    s.show_main = [] { return std::optional<std::string>(); };
    s.focus_main = [] { return std::optional<std::string>(); };
    s.request_exit = [](int) {};
    s.open_uri = [](const std::string&) { return std::optional<std::string>(); };
    s.open_file = [](const std::filesystem::path&) { return std::optional<std::string>(); };
    s.machine_serial = [] { return std::string("SERIAL"); };
    s.probe_url = [](const std::string&) { return false; };
    s.check_update = [] { return ordered_json::object(); };
    s.download_update = [](const std::string&, const std::string&) {
        return desktop::Services::Download{std::nullopt, "download failed"};
    };
    s.read_settings = [] { return pellax_core::config::JsonOrError{json::object(), {}}; };
    s.merge_settings = [](const json& patch) {
        (void)patch.dump(-1, ' ', false, json::error_handler_t::replace);
        return std::optional<std::string>();
    };
    s.send_feedback = [](const pellax_core::feedback::FeedbackPayload&) { return std::optional<std::string>(); };
    s.ws_api_status = [] { return ordered_json::object(); };
    s.udp_settings = [] { return pellax_core::config::UdpSettings{}; };
    s.set_udp_settings = [](const pellax_core::config::UdpSettings&) { return std::optional<std::string>(); };
    s.ws_api_settings = [] { return pellax_core::config::WsApiSettings{}; };
    s.set_ws_api_settings = [](const pellax_core::config::WsApiSettings&) { return std::optional<std::string>(); };
    s.ws_api_push = [](const pellax_core::ws_api::PushSnapshot&) {};
    s.mark_window_shown = [] {};
    static NullZones zones;
    auto& z = s.zones;
    z.sink = [] { return std::make_shared<const desktop::sonos::SinkFn>([](pellax_sonos::device::PlayerStatusEvent) {}); };
    z.control = &zones;
    z.runtime = runtime;
    return s;
}

struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
    bool ok = false;
    std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::quiet_logs();
    static desktop::sonos::ZoneRuntime runtime(1);
    table = new desktop::CommandTable(fake_services(&runtime));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellax_fuzz::split_parts({reinterpret_cast<const char*>(data), size});
    if (parts.size() < 2) return 0;
    const json args = json::parse(parts[1], nullptr, false);
    if (args.is_discarded()) return 0;
    auto answer = std::make_shared<Answer>();
    pellax_shell::Request request{std::string(parts[0]), args,
                                  pellax_shell::Responder::make([answer](bool ok, std::string text) {
                                      std::lock_guard lock(answer->mutex);
                                      ++answer->count;
                                      answer->ok = ok;
                                      answer->text = std::move(text);
                                      answer->done.notify_all();
                                  })};
    if (!table->dispatch(request)) return 0;
    request = {};  // drops the table's copy of the responder, as the shell does
    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, std::chrono::seconds(10), [&] { return answer->count > 0; })) __builtin_trap();
    if (answer->count != 1) __builtin_trap();
    if (answer->ok && json::parse(answer->text, nullptr, false).is_discarded()) __builtin_trap();
    return 0;
}
