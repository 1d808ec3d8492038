// Helpers shared by the HTTP client tests.
#pragma once

#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pellax_core/log.hpp"

namespace http_test {

// Records the warnings of the HTTP client's logger while alive.
class WarningCapture {
  public:
    WarningCapture() : logger_(pellax_core::log::logger("pellax_core::http")) {
        // Keeps the latest 64 messages; a 65th pushes out the oldest.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Formats just the message text, without time, level or logger name, so tests can compare
        // plain words.
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::warn);
    }
    ~WarningCapture() {
        logger_->set_level(spdlog::level::off);
        // Empties the whole sink list, not just sink_, so captures must not overlap: the first one
        // destroyed ends recording for the other.
        logger_->sinks().clear();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out = sink_->last_formatted();
        // The formatter ends each message with a line break, which would spoil exact comparisons.
        for (std::string& line : out) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return out;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A loopback port with nothing listening: bound, then closed again.
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace http_test
