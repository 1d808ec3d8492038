// The WebSocket control API: one fader per card under "/audio/mixers/0/faders/<n>" for mixing consoles. It
// never acts on a speaker: accepted writes go to the page as the event "ws-api:set", and the page pushes card
// snapshots back with apply_snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_core/config.hpp"

namespace pellax_core::ws_api {

inline constexpr const char* LOG_TARGET = "pellax_core::ws_api";
inline constexpr const char* EVENT_WS_API_SET = "ws-api:set";

// Registered clients per server, both listening sockets together.
inline constexpr std::size_t MAX_CLIENTS = 10;
// A client's own level writes are not echoed back to it for this long.
inline constexpr std::chrono::milliseconds MOVE_HOLD{900};
// Largest message accepted from a client (a real request is well under 1 KiB).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
// Deepest nesting of arrays and objects in a request; deeper text is treated as not JSON.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
// While this much waits unsent for a client, its next request is not read (it reads its replies first).
inline constexpr std::size_t OUTBOX_PAUSE_BYTES = 1024 * 1024;
// A client with more than this waiting unsent has stopped reading: its connection is closed.
inline constexpr std::size_t OUTBOX_MAX_BYTES = 8 * 1024 * 1024;
// Bound on waiting for an old server's listening sockets to close before binding the port again.
inline constexpr std::chrono::milliseconds LISTENER_CLOSE_WAIT{1000};
// From TCP accept to registration (the opening handshake included) a connection has at most this long; a real
// surface needs a few milliseconds. Registered clients have no time-out.
inline constexpr std::chrono::milliseconds OPENING_DEADLINE{10000};
// Connections of one listening socket that are not registered (opening, turned away or closing) at one time.
// One more closes the oldest of them, so peers that never speak cannot hold the descriptors, while a surface
// that connects now still gets through.
inline constexpr std::size_t MAX_UNREGISTERED = 32;
// Of those, at most this many from one peer address; one more closes that peer's oldest, so a flood from one
// host cannot push out a surface of another that is still opening.
inline constexpr std::size_t MAX_UNREGISTERED_PER_PEER = 8;
// TCP keepalive on every accepted connection: a surface that lost power or its cable stops answering the
// probes and gives its place up within about a minute. A live surface that stays silent answers them (its
// kernel does) and keeps its place.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_COUNT = 3;
// An "auth" from a peer address whose last refused "auth" is more recent than this waits until this much
// has passed since that refusal.
inline constexpr std::chrono::milliseconds AUTH_RETRY_PAUSE{1000};
// The Server field of the handshake's answer: it names no library and no version.
inline constexpr const char* SERVER_FIELD = "Pellax";

// Bounds on connections before they register; tests shorten them.
struct ConnectionLimits {
    std::chrono::milliseconds opening_deadline = OPENING_DEADLINE;
    std::size_t max_unregistered = MAX_UNREGISTERED;
    std::size_t max_unregistered_per_peer = MAX_UNREGISTERED_PER_PEER;
    std::chrono::seconds keepalive_idle = KEEPALIVE_IDLE;
    std::chrono::seconds keepalive_interval = KEEPALIVE_INTERVAL;
    int keepalive_count = KEEPALIVE_COUNT;
};

inline constexpr const char* API_VERSION = "1.0.0";
inline constexpr const char* FIRMWARE_VERSION = "35.0924";
inline constexpr std::uint64_t SYSTEM_FREQUENCY = 48000;

// Sends an application event (name, JSON payload) to every listener of the page. Called from the accept
// threads; must be safe from any thread. Exceptions it throws are ignored.
using Emitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// One card as the page pushes it; the fader number is its position in PushSnapshot::players plus one.
struct PushTake {
    std::string label;
    std::string artist;
    std::uint64_t elapsedMs = 0;
    std::uint64_t durationMs = 0;
};

struct PushPlayer {
    std::string name;
    double volume = 0.0;  // percent as shown on the card; not limited to 0..100
    bool justConnected = false;
    bool on = false;
    std::uint32_t sel = 0;
    std::uint32_t favorites = 0;
    std::string zone;
    std::optional<PushTake> take;
};

struct PushSnapshot {
    std::vector<PushPlayer> players;
};

struct SnapshotOrError {
    std::optional<PushSnapshot> snapshot;
    std::string error;  // set when snapshot is absent
};

// Reads the argument of `ws_api_push`. Each record is an object (unknown keys ignored) or an array of all its
// fields in order (PushSnapshot 1, PushPlayer 8, PushTake 4 elements). Numbers must be finite; `sel` and
// `favorites` must be whole numbers 0..4294967295 written without fraction or exponent; `elapsedMs` and
// `durationMs` take any number (rounded, at least 0). The error names the first fault.
SnapshotOrError read_push_snapshot(const nlohmann::json& value);

// The answer of `ws_api_status`.
struct WsApiStatus {
    bool running = false;
    std::string error;  // empty unless the last start failed
};

// {"running": ..., "error": ...}, in that order.
nlohmann::ordered_json ws_api_status_to_value(const WsApiStatus& status);

struct WsApiServer;
struct AcceptThread;

// The application state of the control API, one per process. Destroying it stops the running server and
// waits for every accept thread it ever started.
struct AppWsApi {
    AppWsApi();
    ~AppWsApi();
    AppWsApi(const AppWsApi&) = delete;
    AppWsApi& operator=(const AppWsApi&) = delete;

    // Lock order: server_slot_mutex may be held while a server's own locks are taken; last_error_mutex is
    // always taken alone.
    std::mutex last_error_mutex;  // guards last_error
    std::string last_error;

    std::mutex server_slot_mutex;  // guards server, token, threads; held through a whole start, stop or push
    std::shared_ptr<WsApiServer> server;  // the running server; null when none runs
    std::stop_source token;               // cancels the running server's threads and connections
    // Threads of the running server and of servers stopped before it that had not finished yet.
    std::vector<std::unique_ptr<AcceptThread>> threads;
};

// Ends any running server, binds 0.0.0.0:port (and [::]:port when the machine allows; the server then also
// listens there) and starts its accept threads. `top_db` is the level the top of a fader stands for (0.0 or
// 10.0). Returns nothing on success, else the system's error text, which is also kept as the last error.
[[nodiscard]] std::optional<std::string> start_ws_api(const Emitter& emit, AppWsApi& app, std::uint16_t port,
                                                      double top_db, const std::string& token,
                                                      const ConnectionLimits& limits = {});

// Ends the running server, if any (its connections close), and clears the last error.
void stop_ws_api(AppWsApi& app);

// The body of `set_ws_api_settings`: saves the section "wsApi" (a failed save returns the store's error text
// and changes nothing else), then starts the server anew when enabled, else stops it. A failed start returns
// "WebSocket API port {port}: {error}".
[[nodiscard]] std::optional<std::string> apply_ws_api_settings(const Emitter& emit, AppWsApi& app,
                                                               const config::WsApiSettings& settings);

// The body of `ws_api_status`.
WsApiStatus read_ws_api_status(AppWsApi& app);

// Replaces the kept last error (the empty text clears it).
void set_last_error(AppWsApi& app, std::string_view error);

// The body of `ws_api_push`: turns the cards into fader objects and tells subscribed clients what changed.
// Without a running server the snapshot is dropped.
void apply_snapshot(AppWsApi& app, const PushSnapshot& snapshot);

}  // namespace pellax_core::ws_api
