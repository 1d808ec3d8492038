// Levelled diagnostics with module-path targets. The program installs no sink and leaves the level off, so
// nothing is recorded unless a test attaches a sink.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace pellax_core::log {

// The logger for a module path such as "pellax_sonos::device"; created on first use, level off, no sink.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace pellax_core::log

// File and line travel with every line.
#define PELLAX_LOG_INFO(target, ...) \
    SPDLOG_LOGGER_INFO(::pellax_core::log::logger(target), __VA_ARGS__)
#define PELLAX_LOG_WARN(target, ...) \
    SPDLOG_LOGGER_WARN(::pellax_core::log::logger(target), __VA_ARGS__)
