// Inside the control API: the record of a running server and its clients, and the rules that work on them
// (fader state, requests, updates). Connections and the service (ws_api.hpp) are built on these; tests and
// benchmarks drive them directly. Time is an input: every rule that depends on it takes `now`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellax_core/ws_api.hpp"

namespace pellax_core::ws_api {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view FADERS_PATH = "/audio/mixers/0/faders";
inline constexpr std::string_view FADERS_PREFIX = "/audio/mixers/0/faders/";
inline constexpr std::string_view GENERAL_PATH = "/general";
inline constexpr std::string_view GENERAL_PREFIX = "/general/";
// The level reported for silence, and the meter's constant reading.
inline constexpr double SILENCE_DB = -160.0;

// The page's event callable, shared by a server's accept threads and connections.
struct ApiEmitter {
    Emitter emit;
};

// Calls the emitter; a failure (an exception, an empty callable) is ignored.
void emit_api_event(const ApiEmitter& emitter, const std::string& event,
                    const nlohmann::json& payload) noexcept;

// The queue of texts waiting to be sent to one client. Any thread may push; the connection's own thread pops.
// Pushing never waits. A push beyond OUTBOX_MAX_BYTES marks the outbox overflowed and closed: the client has
// stopped reading and its connection ends.
class Outbox {
  public:
    // Queues a text; false when it was dropped (connection ended, or this push overflowed the bound).
    bool push(std::string text);
    // The oldest text, or null when none waits.
    std::shared_ptr<const std::string> pop();
    std::size_t queued_bytes() const;
    bool overflowed() const;
    bool closed() const;
    // Called (with the outbox's lock held, so it must only schedule work) after each accepted push and on
    // overflow.
    void set_waker(std::function<void()> wake);
    // No more texts are accepted; queued texts are dropped and the waker is released.
    void close();

  private:
    mutable std::mutex mutex_;  // guards every field below
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool overflowed_ = false;
    std::function<void()> wake_;
};

// One registered connection; reached only under its server's clients_mutex.
struct WsClient {
    std::vector<std::string> subscriptions;  // in the order added
    std::shared_ptr<Outbox> outbox;
    std::map<std::uint32_t, Clock::time_point>
        move_hold;  // fader -> instant of this client's last level write
    bool authenticated = false;
};

// A level written by a surface, reported back as written while the card stays at the percent it became.
struct HeldLevel {
    double db = 0.0;
    double percent = 0.0;
};

// The record of one running server, shared by the service, the accept threads and the connections.
// Lock order: clients_mutex may be held while published_mutex is taken, never the reverse; current_mutex and
// write_hold_mutex are never held with another lock of the server.
struct WsApiServer {
    std::string token;  // may be empty: then no client can write
    Clock::time_point started_at;
    double top_db = 0.0;  // 0.0 or 10.0

    std::mutex current_mutex;  // guards current
    nlohmann::json current = nlohmann::json::object();

    std::mutex published_mutex;  // guards published
    nlohmann::json published = nlohmann::json::object();

    std::mutex clients_mutex;  // guards clients and every WsClient in it
    std::map<std::uint32_t, WsClient> clients;

    std::mutex write_hold_mutex;  // guards write_hold
    std::map<std::uint32_t, HeldLevel> write_hold;

    std::atomic<std::uint32_t> next_client_id{1};
};

std::shared_ptr<WsApiServer> new_ws_api_server(double top_db, const std::string& token,
                                               Clock::time_point now = Clock::now());

// Registers a client with a new id, unless MAX_CLIENTS are registered.
std::optional<std::uint32_t> register_client(WsApiServer& server, std::shared_ptr<Outbox> outbox);
void remove_client(WsApiServer& server, std::uint32_t id);

// ---- fader state

struct LevelDb {
    double volume_factor = 0.0;  // linear level, 10^(top/20) at the top of the fader
    double db = SILENCE_DB;      // to 0.1 dB, -160.0 for silence
};

LevelDb percent_to_db(double volume, double top_db);
// Milliseconds as pushed: at most 0 gives 0, else rounded half away from zero, saturating at the u64 maximum.
std::uint64_t read_millis(double value);
nlohmann::json build_fader_object(std::uint32_t fader, const PushPlayer& player,
                                  std::optional<double> held_db, double top_db);
std::vector<std::uint32_t> just_connected_faders(const std::vector<PushPlayer>& players);
// Drops every hold on the faders and takes them out of the published state, so the next publish sends them
// whole to everyone.
void restate_faders(WsApiServer& server, const std::vector<std::uint32_t>& faders);
// One push against a server: restatement, fader objects, `current`, then publish_updates.
void push_to_server(WsApiServer& server, const PushSnapshot& snapshot, Clock::time_point now);

// ---- requests

struct ApiError {
    std::int64_t code;
    std::string_view message;
};

inline constexpr ApiError INVALID_PATH{1203, "invalid path"};
inline constexpr ApiError AUTH_REQUIRED{1280, "authentication required"};
inline constexpr ApiError AUTH_FAILED{1281, "authentication failed"};
inline constexpr ApiError INVALID_PARAMS{-32602, "invalid params"};

// What a handled message means for the connection that carried it.
enum class MessageOutcome { handled, auth_refused };

// Handles one text message of a registered client to completion: at most one reply queued on its outbox,
// and for an accepted write one "ws-api:set" event.
MessageOutcome handle_message(const ApiEmitter& emitter, WsApiServer& server, std::uint32_t client_id,
                              std::string_view text, Clock::time_point now);
// True when the text is a request with the method "auth".
bool is_auth_request(std::string_view text);

// The reply text: {"error"?, "method", "msgID", "path"?, "payload"?, "success"}.
std::string build_reply(std::string_view method, const nlohmann::json& msg_id, std::string_view path,
                        const nlohmann::json* payload, const ApiError* error);
void send_reply(std::string_view method, const nlohmann::json& msg_id, std::string_view path,
                WsApiServer& server, std::uint32_t client_id, const nlohmann::json* payload,
                const ApiError* error);

nlohmann::json general_values(WsApiServer& server, Clock::time_point now);
// "/audio/mixers/0/faders/<n>" with optional trailing "/": the key of fader n ("+007" gives "7").
std::optional<std::string> parse_fader_path(std::string_view path);
// "/audio/mixers/0/faders/<n>/<field>": (n, field); the field is taken whole, possibly empty.
std::optional<std::pair<std::uint32_t, std::string>> parse_fader_field_path(std::string_view path);

struct Write {
    std::string key;  // "on", "sel" or "volume"
    nlohmann::json value;
};
std::optional<Write> translate_write(std::string_view field, const nlohmann::json& payload, double top_db);
double db_to_percent(double db, double top_db);
bool has_subscription(const std::vector<std::string>& subscriptions, std::string_view path);

// ---- updates

struct FaderChange {
    std::string path;  // /audio/mixers/0/faders/<key>/<field>
    nlohmann::json value;
};

std::vector<FaderChange> diff_faders(const nlohmann::json& fresh, const nlohmann::json& published);
bool hold_allows(const WsClient& client, const FaderChange& change, Clock::time_point now);
std::vector<FaderChange> changes_for_client(const std::vector<FaderChange>& changes, const WsClient& client,
                                            Clock::time_point now);
nlohmann::json merge_update_payload(const std::vector<FaderChange>& changes);
void publish_updates(WsApiServer& server, const nlohmann::json& fresh, Clock::time_point now);

// ---- connections

// Whether a handshake's Origin field may open a connection. Surfaces and automation send none (the caller
// accepts that); a page may connect only when it was served inside the studio: its host is localhost, an IP
// literal in the loopback, private or link-local ranges, a ".local" name or a single-label name. "null" and
// anything that is not scheme://host[:port] are refused.
bool origin_allowed(std::string_view origin);

// What an accept thread tells the service: its listening socket is closed (the port can be bound again), and
// the thread has ended (it can be joined without waiting).
struct AcceptSignals {
    std::mutex mutex;  // guards both flags
    std::condition_variable changed;
    bool listener_closed = false;
    bool finished = false;

    void mark_listener_closed();
    void mark_finished();
    // Waits until the listener is closed or the deadline passes; true when closed.
    bool wait_listener_closed(Clock::time_point deadline);
    bool is_finished();
};

struct AcceptThread {
    std::shared_ptr<AcceptSignals> signals;
    std::jthread thread;
};

// The body of one accept thread: runs the accept loop for `listen_fd` (already bound, listening and
// non-blocking; the thread owns it) and every connection accepted on it on one single-threaded io_context,
// until `cancel` is requested. Cancelling closes the listening socket and every connection at TCP level.
void accept_thread_main(int listen_fd, bool ipv6, std::shared_ptr<WsApiServer> server,
                        std::shared_ptr<const ApiEmitter> emitter, std::stop_token cancel,
                        std::shared_ptr<AcceptSignals> signals, std::string thread_name,
                        ConnectionLimits limits);

}  // namespace pellax_core::ws_api
