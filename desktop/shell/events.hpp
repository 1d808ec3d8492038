// Events on their way to the page: any thread queues them, the main thread takes them in batches and hands each
// batch to the page in one JavaScript call.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellax_shell::events {

struct Listener {
    std::uint32_t id;
    std::string event;
    std::uint32_t handler;
};

using Batch = std::vector<std::pair<std::string, std::string>>;  // (event, payload JSON), in emission order

// What whoever queued an event must arrange for the main thread.
struct Wake {
    bool now = false;                                   // a drain as soon as the main loop is free
    std::optional<std::chrono::milliseconds> after{};  // a drain when this much time has passed
};

// Held events (those with a window) wait for the end of their window; any other event is sent at once, without
// them, so it never rides behind a window's worth of them. Held and unheld events each keep their emission order.
class Queue {
public:
    // Events named `event` may wait up to `window` for others; 0 sends them at once again.
    void batch(std::string event, std::chrono::milliseconds window);
    Wake push(std::string event, std::string payload);
    // `timer` false: the events that are not held. `timer` true (a window's end): everything queued, in emission
    // order; a held event after it sets a new window.
    Batch take(bool timer);

private:
    struct Entry {
        std::string event;
        std::string payload;
        bool held;
    };
    std::mutex mutex_;
    std::vector<Entry> queue_;
    bool drain_due_ = false;
    bool timer_due_ = false;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> windows_;
};

// The argument of one dispatch call: [[handler, event, id, payload], ...] for every listener of each event, in
// order. The payloads are JSON already and go in as they are. Empty when nobody listens to any of them.
std::string batch_text(const Batch& batch, const std::vector<Listener>& listeners);

}  // namespace pellax_shell::events
