// Shared by the player tests: a sink that records every status report with its time, and waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pellax_players/registry.hpp"
#include "pellax_testing/time_scale.hpp"

namespace pellax_players::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class RecordingSink {
  public:
    struct Report {
        PlayerStatusEvent event;
        Clock::time_point at;
    };

    RecordingSink()
        : sink_(std::make_shared<const SinkFn>([state = state_](PlayerStatusEvent e) {
              {
                  std::lock_guard guard(state->lock);
                  state->reports.push_back({std::move(e), Clock::now()});
              }
              state->changed.notify_all();
          })) {}

    const Sink& sink() const { return sink_; }

    std::vector<Report> reports() const {
        std::lock_guard guard(state_->lock);
        return state_->reports;
    }
    std::vector<Report> reports_of(const std::string& id) const {
        std::vector<Report> out;
        for (auto& r : reports())
            if (r.event.id == id) out.push_back(r);
        return out;
    }
    std::size_t count_of(const std::string& id) const { return reports_of(id).size(); }

    // Waits until `done` holds over the reports; false after `limit` (stretched for slow builds).
    bool wait_for(const std::function<bool(const std::vector<Report>&)>& done,
                  std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(state_->lock);
        return state_->changed.wait_for(lock, pellax_testing::scaled(limit),
                                        [&] { return done(state_->reports); });
    }
    bool wait_count(const std::string& id, std::size_t n, std::chrono::milliseconds limit = 10s) const {
        return wait_for(
            [&](const std::vector<Report>& all) {
                std::size_t c = 0;
                for (auto& r : all) c += r.event.id == id;
                return c >= n;
            },
            limit);
    }

  private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<Report> reports;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Sink sink_;
};

// Threads of this process right now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls `done` every 20 ms until it holds or `limit` (stretched for slow builds) passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + pellax_testing::scaled(limit);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace pellax_players::test
