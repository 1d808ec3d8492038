#include "pellax_core/log.hpp"

namespace pellax_core::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    auto created = std::make_shared<spdlog::logger>(target);  // no sinks
    created->set_level(spdlog::level::off);
    // Another thread may have registered the same name in between; keep whichever is registered.
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(target)) return existing;
    }
    return created;
}

}  // namespace pellax_core::log
