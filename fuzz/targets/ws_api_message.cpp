// The control API's handling of messages, in process: part 0 is a ws_api_push argument from the page (read,
// then pushed), every further part one text message of a client (auth, get, set, subscribe, unsubscribe...).
#include <chrono>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_core/ws_api.hpp"
#include "pellax_core/ws_api_detail.hpp"

namespace ws = pellax_core::ws_api;
using nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellax_fuzz::split_parts({reinterpret_cast<const char*>(data), size});
    std::size_t events = 0;
    ws::ApiEmitter emitter{[&](const std::string&, const json&) { ++events; }};
    auto now = ws::Clock::time_point() + std::chrono::hours(1);
    auto server = ws::new_ws_api_server(parts[0].size() % 2 ? 10.0 : 0.0, "secret", now);
    auto outbox = std::make_shared<ws::Outbox>();
    const auto id = ws::register_client(*server, outbox);
    if (!id) __builtin_trap();

    std::optional<ws::PushSnapshot> snapshot;
    if (const auto value = json::parse(parts[0], nullptr, false); !value.is_discarded()) {
        snapshot = ws::read_push_snapshot(value).snapshot;
        if (snapshot) ws::push_to_server(*server, *snapshot, now);
    }
    while (outbox->pop()) {
    }

    for (std::size_t i = 1; i < parts.size(); ++i) {
        now += std::chrono::milliseconds(700);
        bool authenticated;
        {
            std::lock_guard lock(server->clients_mutex);
            authenticated = server->clients.at(*id).authenticated;
        }
        const std::size_t events_before = events;
        ws::handle_message(emitter, *server, *id, parts[i], now);
        // At most one reply, always JSON; an event only for a write of an authenticated client.
        std::size_t replies = 0;
        while (const auto text = outbox->pop()) {
            ++replies;
            if (json::parse(*text, nullptr, false).is_discarded()) __builtin_trap();
        }
        if (replies > 1 || events - events_before > 1 || (events > events_before && !authenticated))
            __builtin_trap();
    }
    if (snapshot) {
        ws::push_to_server(*server, *snapshot, now + std::chrono::seconds(5));
        while (const auto text = outbox->pop()) {
            if (json::parse(*text, nullptr, false).is_discarded()) __builtin_trap();
        }
    }
    ws::remove_client(*server, *id);
    return 0;
}
