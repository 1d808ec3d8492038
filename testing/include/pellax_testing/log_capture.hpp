// Records the diagnostics of one logger target while it lives, then leaves the logger as the program has it
// (level off, no sink).
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellax_core/log.hpp"

namespace pellax_testing {

class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::string target)
        : logger_(pellax_core::log::logger(target)), sink_(std::make_shared<Sink>()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::info);
    }
    ~LogCapture() {
        logger_->set_level(spdlog::level::off);
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const { return sink_->lines(); }
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> infos() const { return texts(spdlog::level::info); }
    std::vector<std::string> warnings() const { return texts(spdlog::level::warn); }
    std::size_t count(std::string_view text) const {
        auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.text == text; }));
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<Line> lines() {
            std::lock_guard guard(this->mutex_);
            return lines_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

      private:
        std::vector<Line> lines_;  // guarded by base_sink's mutex_
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace pellax_testing
