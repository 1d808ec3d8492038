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

class Queue {
public:
    // Events named `event` may wait up to `window` for others; 0 sends them at once again.
    void batch(std::string event, std::chrono::milliseconds window);
    Wake push(std::string event, std::string payload);
    // Everything queued. `timer` says the drain comes from the end of a window, so a later held event sets a new one.
    Batch take(bool timer);

private:
    std::mutex mutex_;
    Batch queue_;
    bool drain_due_ = false;
    bool timer_due_ = false;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> windows_;
};

// The argument of one dispatch call: [[handler, event, id, payload], ...] for every listener of each event, in
// order. The payloads are JSON already and go in as they are. Empty when nobody listens to any of them.
std::string batch_text(const Batch& batch, const std::vector<Listener>& listeners);

}  // namespace pellax_shell::events
