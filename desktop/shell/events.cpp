#include "shell/events.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pellax_shell::events {

void Queue::batch(std::string event, std::chrono::milliseconds window) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.first == event; });
    if (window.count() > 0) windows_.emplace_back(std::move(event), window);
}

Wake Queue::push(std::string event, std::string payload) {
    std::lock_guard lock(mutex_);
    const auto window = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.first == event; });
    const bool held = window != windows_.end();
    queue_.push_back({std::move(event), std::move(payload), held});
    Wake wake;
    if (!held) {
        wake.now = !drain_due_;
        drain_due_ = true;
    } else if (!timer_due_) {
        timer_due_ = true;
        wake.after = window->second;
    }
    return wake;
}

Batch Queue::take(bool timer) {
    std::lock_guard lock(mutex_);
    Batch out;
    if (timer) {
        timer_due_ = false;
    } else {
        drain_due_ = false;
    }
    // The window's end takes the unheld events too: they would only follow in a call of their own.
    std::vector<Entry> kept;
    for (auto& e : queue_) {
        if (e.held && !timer)
            kept.push_back(std::move(e));
        else
            out.emplace_back(std::move(e.event), std::move(e.payload));
    }
    queue_.swap(kept);
    return out;
}

std::string batch_text(const Batch& batch, const std::vector<Listener>& listeners) {
    std::string text = "[";
    for (const auto& [event, payload] : batch) {
        std::string name;
        for (const auto& l : listeners) {
            if (l.event != event) continue;
            if (name.empty()) name = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (text.size() > 1) text += ',';
            text += '[';
            text += std::to_string(l.handler);
            text += ',';
            text += name;
            text += ',';
            text += std::to_string(l.id);
            text += ',';
            text += payload;
            text += ']';
        }
    }
    if (text.size() == 1) return {};
    text += ']';
    return text;
}

}  // namespace pellax_shell::events
