// The UDP remote: one thread owning one IPv4 UDP socket that turns datagrams such as "PLAY01" or "stop 7"
// into the event "udp-command" {"action":"play","player":1}. Nothing is ever sent back to a sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pellax_core/config.hpp"

namespace pellax_core::udp {

inline constexpr const char* EVENT_UDP_COMMAND = "udp-command";
inline constexpr const char* BIND_ADDRESS = "0.0.0.0";
// Longest datagram read; a longer one arrives truncated and is dropped.
inline constexpr std::size_t DATAGRAM_MAX = 256;
// One receive waits at most this long, so the thread sees its stop signal within it.
inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{100};
// Pause before a new bind, longer than RECEIVE_TIMEOUT.
inline constexpr std::chrono::milliseconds RESTART_PAUSE{150};

// Sends an application event (name, JSON payload) to every listener of the page. Called from the UDP thread;
// it must not wait for the thread that calls start_udp or apply_udp_settings. Exceptions it throws are
// ignored.
using Emitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Payload of "udp-command".
struct UdpCommand {
    std::string action;        // "play" or "stop"
    std::uint32_t player = 0;  // card number, 1..99
    bool operator==(const UdpCommand&) const = default;
};

// {"action":..., "player":...}
nlohmann::json udp_command_to_value(const UdpCommand& command);

// The datagram grammar: Unicode white space trimmed at both ends, ASCII letters compared case-insensitively,
// "PLAY" or "STOP" followed only by decimal digits (leading zeros allowed) giving 1..99. Absent otherwise.
std::optional<UdpCommand> parse_datagram(std::string_view text);

// The remote's application state, one per process: the running thread, if any. Destroying it stops and joins
// the thread.
class State {
  public:
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

  private:
    friend std::optional<std::string> start_udp(const Emitter&, State&, const config::UdpSettings&);

    std::mutex mutex_;     // guards thread_; held through a whole start, pause and bind included
    std::jthread thread_;  // the running UDP thread; not joinable when none runs
};

// Stops the running thread, if any, and when `settings.enabled` starts a new one bound to 0.0.0.0:port.
// Returns nothing on success, else "UDP port {port}: {system text}" (the remote is then off).
[[nodiscard]] std::optional<std::string> start_udp(const Emitter& emit, State& state,
                                                   const config::UdpSettings& settings);

// The body of the command `set_udp_settings`: saves the section "udp" first (a failed save returns the
// settings store's error text and leaves the running remote untouched), then does what start_udp does.
[[nodiscard]] std::optional<std::string> apply_udp_settings(const Emitter& emit, State& state,
                                                            const config::UdpSettings& settings);

}  // namespace pellax_core::udp
