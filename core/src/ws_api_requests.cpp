// One request of a control surface: auth, get, set, subscribe, unsubscribe, each answered with one reply.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "pellax_core/log.hpp"
#include "pellax_core/machine_info.hpp"
#include "pellax_core/ws_api_detail.hpp"
#include "pellax_core/ws_api_json.hpp"

namespace pellax_core::ws_api {
namespace {

using nlohmann::json;

// Level writes above the top by more than this are refused, never clamped.
constexpr double TOP_MARGIN_DB = 0.05;
// A write within one 0.1 dB step below the top counts as the top.
constexpr double TOP_BAND_DB = -0.100000001;
// At or below this a write is silence.
constexpr double FLOOR_DB = -100.0;

std::string_view trim_trailing_slashes(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

// An unsigned 32-bit decimal: optional single "+", one or more ASCII digits, leading zeros allowed.
std::optional<std::uint32_t> parse_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Compares digests so that neither the length nor the content of the configured token shows in the timing.
bool token_matches(std::string_view configured, std::string_view offered) {
    if (configured.empty()) return false;  // no token configured: nobody writes
    const Digest a = sha256(configured);
    const Digest b = sha256(offered);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Client text in a log line: control characters escaped so a path cannot forge lines.
std::string loggable(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct Request {
    json msg_id = nullptr;
    std::string method;
    std::string path;
    std::string token;
    json payload = nullptr;
};

Request read_request(const json& value) {
    Request r;
    if (!value.is_object()) return r;
    const auto text_field = [&](const char* key, std::string& out) {
        if (const auto it = value.find(key); it != value.end() && it->is_string())
            out = it->get<std::string>();
    };
    if (const auto it = value.find("msgID"); it != value.end()) r.msg_id = *it;
    text_field("method", r.method);
    text_field("path", r.path);
    text_field("token", r.token);
    if (const auto it = value.find("payload"); it != value.end()) r.payload = *it;
    return r;
}

bool is_authenticated(WsApiServer& server, std::uint32_t id) {
    std::lock_guard lock(server.clients_mutex);
    const auto it = server.clients.find(id);
    return it != server.clients.end() && it->second.authenticated;
}

bool handle_auth(WsApiServer& server, std::uint32_t id, const Request& r) {
    const bool ok = token_matches(server.token, r.token);
    if (ok) {
        std::lock_guard lock(server.clients_mutex);
        if (const auto it = server.clients.find(id); it != server.clients.end())
            it->second.authenticated = true;
    }
    PELLAX_LOG_INFO(LOG_TARGET, "ws control api: auth {} from client {}", ok ? "accepted" : "refused", id);
    send_reply(r.method, r.msg_id, r.path, server, id, nullptr, ok ? nullptr : &AUTH_FAILED);
    return ok;
}

// The value a get of `p` names, or absent; `log_unknown` is set when the path is of no known shape.
std::optional<json> read_path(WsApiServer& server, std::string_view p, Clock::time_point now,
                              bool& log_unknown) {
    log_unknown = false;
    if (p == GENERAL_PATH) return general_values(server, now);
    if (p.size() > 8 && p.starts_with(GENERAL_PREFIX)) {
        const json general = general_values(server, now);
        const auto it = general.find(std::string(p.substr(GENERAL_PREFIX.size())));
        if (it == general.end()) return std::nullopt;
        return *it;
    }
    if (trim_trailing_slashes(p) == FADERS_PATH) {
        std::lock_guard lock(server.current_mutex);
        return server.current;
    }
    if (const auto key = parse_fader_path(p)) {
        std::lock_guard lock(server.current_mutex);
        const auto it = server.current.find(*key);
        if (it == server.current.end()) return std::nullopt;
        return *it;
    }
    if (const auto field = parse_fader_field_path(p)) {
        std::lock_guard lock(server.current_mutex);
        const auto fader = server.current.find(std::to_string(field->first));
        if (fader == server.current.end() || !fader->is_object()) return std::nullopt;
        const auto it = fader->find(field->second);
        if (it == fader->end()) return std::nullopt;
        return *it;
    }
    log_unknown = true;
    return std::nullopt;
}

void handle_get(WsApiServer& server, std::uint32_t id, const Request& r, Clock::time_point now) {
    bool log_unknown = false;
    const auto value = read_path(server, r.path, now, log_unknown);
    if (!value) {
        if (log_unknown) {
            PELLAX_LOG_INFO(LOG_TARGET, "ws-api: client {} asked for an unknown path {}", id,
                            loggable(r.path));
        }
        send_reply(r.method, r.msg_id, r.path, server, id, nullptr, &INVALID_PATH);
        return;
    }
    send_reply(r.method, r.msg_id, r.path, server, id, &*value, nullptr);
}

bool fader_pushed(WsApiServer& server, std::uint32_t fader) {
    std::lock_guard lock(server.current_mutex);
    return server.current.contains(std::to_string(fader));
}

void handle_set(const ApiEmitter& emitter, WsApiServer& server, std::uint32_t id, const Request& r,
                Clock::time_point now) {
    if (!is_authenticated(server, id)) {
        PELLAX_LOG_INFO(LOG_TARGET, "ws control api: set refused, client {} not authenticated", id);
        send_reply(r.method, r.msg_id, r.path, server, id, nullptr, &AUTH_REQUIRED);
        return;
    }
    const auto target = parse_fader_field_path(r.path);
    const auto write = target ? translate_write(target->second, r.payload, server.top_db) : std::nullopt;
    if (!write) {
        send_reply(r.method, r.msg_id, r.path, server, id, nullptr, &INVALID_PARAMS);
        return;
    }
    const std::uint32_t fader = target->first;
    // A fader the page has not pushed has no card behind it: the write is answered and passed on as any
    // other, but leaves no hold (any number up to 2^32 would otherwise stay held until the server stops).
    if (write->key == "volume" && fader_pushed(server, fader)) {
        const double written = r.payload.get<double>();
        double held_db = std::round(written * 10.0) / 10.0;
        // Only absurd writes (|level| near the double's limit) overflow here; report those as silence.
        if (!std::isfinite(held_db)) held_db = SILENCE_DB;
        {
            std::lock_guard lock(server.write_hold_mutex);
            server.write_hold[fader] = HeldLevel{held_db, write->value.get<double>()};
        }
        {
            std::lock_guard lock(server.clients_mutex);
            if (const auto it = server.clients.find(id); it != server.clients.end()) {
                it->second.move_hold[fader] = now;
            }
        }
    }
    PELLAX_LOG_INFO(LOG_TARGET, "ws-api: client {} set fader {} {} = {}", id, fader, write->key,
                    dump_compact(write->value));
    json event = json::object();
    event["key"] = write->key;
    event["player"] = fader;
    event["value"] = write->value;
    emit_api_event(emitter, EVENT_WS_API_SET, event);
    send_reply(r.method, r.msg_id, r.path, server, id, &r.payload, nullptr);
}

bool is_subscribable(WsApiServer& server, std::string_view q, Clock::time_point now) {
    if (q == GENERAL_PATH) return true;
    if (q.size() > 8 && q.starts_with(GENERAL_PREFIX)) {
        return general_values(server, now).contains(std::string(q.substr(GENERAL_PREFIX.size())));
    }
    if (q == FADERS_PATH) return true;
    if (q.size() > 22 && q.starts_with(FADERS_PREFIX)) {
        const std::string_view rest = q.substr(FADERS_PREFIX.size());
        const std::size_t slash = rest.find('/');
        const std::string index(rest.substr(0, slash));
        std::lock_guard lock(server.current_mutex);
        const auto fader = server.current.find(index);  // the key exactly as written: 03 never names 3
        if (fader == server.current.end()) return false;
        if (slash == std::string_view::npos) return true;
        return fader->is_object() && fader->contains(std::string(rest.substr(slash + 1)));
    }
    return false;
}

void handle_subscription(WsApiServer& server, std::uint32_t id, const Request& r, Clock::time_point now) {
    const std::string_view q = trim_trailing_slashes(r.path);
    if (!is_subscribable(server, q, now)) {
        PELLAX_LOG_INFO(LOG_TARGET, "ws-api: client {} tried to subscribe to unknown {}", id, loggable(q));
        send_reply(r.method, r.msg_id, r.path, server, id, nullptr, &INVALID_PATH);
        return;
    }
    {
        std::lock_guard lock(server.clients_mutex);
        if (const auto it = server.clients.find(id); it != server.clients.end()) {
            auto& subscriptions = it->second.subscriptions;
            if (r.method == "subscribe") {
                if (!has_subscription(subscriptions, q)) subscriptions.emplace_back(q);
            } else {
                std::erase(subscriptions, q);
            }
        }
    }
    send_reply(r.method, r.msg_id, r.path, server, id, nullptr, nullptr);
}

}  // namespace

bool is_auth_request(std::string_view text) {
    const auto parsed = parse_limited(text, MAX_JSON_DEPTH);
    return parsed && read_request(*parsed).method == "auth";
}

MessageOutcome handle_message(const ApiEmitter& emitter, WsApiServer& server, std::uint32_t client_id,
                              std::string_view text, Clock::time_point now) {
    const auto parsed = parse_limited(text, MAX_JSON_DEPTH);
    if (!parsed) return MessageOutcome::handled;  // not JSON: no reply
    const Request r = read_request(*parsed);
    if (r.method == "auth") {
        if (!handle_auth(server, client_id, r)) return MessageOutcome::auth_refused;
    } else if (r.method == "get") {
        handle_get(server, client_id, r, now);
    } else if (r.method == "set") {
        handle_set(emitter, server, client_id, r, now);
    } else if (r.method == "subscribe" || r.method == "unsubscribe") {
        handle_subscription(server, client_id, r, now);
    } else {
        send_reply(r.method, r.msg_id, r.path, server, client_id, nullptr, &INVALID_PATH);
    }
    return MessageOutcome::handled;
}

std::string build_reply(std::string_view method, const json& msg_id, std::string_view path,
                        const json* payload, const ApiError* error) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    if (error) {
        reply["error"]["code"] = error->code;
        reply["error"]["message"] = error->message;
    }
    reply["method"] = method;
    reply["msgID"] = nlohmann::ordered_json(msg_id);
    if (!path.empty()) reply["path"] = path;
    if (payload) reply["payload"] = nlohmann::ordered_json(*payload);
    reply["success"] = error == nullptr;
    return dump_compact(reply);
}

void send_reply(std::string_view method, const json& msg_id, std::string_view path, WsApiServer& server,
                std::uint32_t client_id, const json* payload, const ApiError* error) {
    std::string text = build_reply(method, msg_id, path, payload, error);
    std::lock_guard lock(server.clients_mutex);
    if (const auto it = server.clients.find(client_id); it != server.clients.end() && it->second.outbox) {
        it->second.outbox->push(std::move(text));
    }
}

json general_values(WsApiServer& server, Clock::time_point now) {
    std::size_t clients = 0;
    {
        std::lock_guard lock(server.clients_mutex);
        clients = server.clients.size();
    }
    const auto elapsed = now - server.started_at;
    const auto uptime =
        elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    json general = json::object();
    general["_activewebsockets"] = static_cast<std::uint64_t>(clients);
    general["_api_version"] = API_VERSION;
    general["_firmware_version"] = FIRMWARE_VERSION;
    general["_hardwareserial"] = machine_info::machine_serial_cached();
    general["_maxwebsockets"] = static_cast<std::uint64_t>(MAX_CLIENTS);
    general["_systemfrequency"] = SYSTEM_FREQUENCY;
    general["_uptime"] = static_cast<std::uint64_t>(uptime);
    return general;
}

std::optional<std::string> parse_fader_path(std::string_view path) {
    const std::string_view p = trim_trailing_slashes(path);
    if (!p.starts_with(FADERS_PREFIX) || p.size() == FADERS_PREFIX.size()) return std::nullopt;
    const std::string_view rest = p.substr(FADERS_PREFIX.size());
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    const auto n = parse_index(rest);
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

std::optional<std::pair<std::uint32_t, std::string>> parse_fader_field_path(std::string_view path) {
    if (!path.starts_with(FADERS_PREFIX)) return std::nullopt;
    const std::string_view rest = path.substr(FADERS_PREFIX.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto n = parse_index(rest.substr(0, slash));
    if (!n) return std::nullopt;
    return std::make_pair(*n, std::string(rest.substr(slash + 1)));
}

std::optional<Write> translate_write(std::string_view field, const json& payload, double top_db) {
    if (field == "on") {
        if (!payload.is_boolean()) return std::nullopt;
        return Write{"on", payload};
    }
    if (field == "sel") {
        // The whole-number form only: 3.0, 1e2 and -1 are refused.
        const bool whole =
            payload.is_number_unsigned() || (payload.is_number_integer() && payload.get<std::int64_t>() >= 0);
        if (!whole) return std::nullopt;
        return Write{"sel", json(payload.get<std::uint64_t>())};
    }
    if (field == "fader") {
        if (!payload.is_number()) return std::nullopt;
        const double level = payload.get<double>();
        if (!std::isfinite(level) || level > top_db + TOP_MARGIN_DB) return std::nullopt;
        return Write{"volume", json(db_to_percent(level, top_db))};
    }
    return std::nullopt;
}

double db_to_percent(double db, double top_db) {
    if (db >= top_db + TOP_BAND_DB) return 100.0;
    const double level = db <= FLOOR_DB ? 0.0 : std::pow(10.0, db / 20.0);
    const double reference = std::pow(10.0, top_db / 20.0);
    return std::clamp(std::round(level / reference * 100.0), 0.0, 100.0);
}

bool has_subscription(const std::vector<std::string>& subscriptions, std::string_view path) {
    return std::find(subscriptions.begin(), subscriptions.end(), path) != subscriptions.end();
}

}  // namespace pellax_core::ws_api
