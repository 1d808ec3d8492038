// Shared by the control API tests: a server record with fake clients, a capturing emitter and log sink, free
// ports and a raw WebSocket client over a plain TCP socket (so tests choose every frame byte themselves).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellax_core/log.hpp"
#include "pellax_core/ws_api.hpp"
#include "pellax_core/ws_api_detail.hpp"
#include "pellax_testing/time_scale.hpp"

namespace ws_test {

namespace ws = pellax_core::ws_api;
using nlohmann::json;
using namespace std::chrono_literals;

// How long a test waits for what must happen; stretched for slow builds.
inline std::chrono::milliseconds patience(std::chrono::milliseconds base = 10s) {
    return pellax_testing::scaled(base);
}

// ---- events and log lines

struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> seen;

    // The lambda keeps a pointer to this object, so the Events must outlive every copy of the
    // emitter. The mutex member rules out copying and moving, so the address cannot change
    // meanwhile.
    ws::Emitter emitter() {
        return [this](const std::string& name, const json& payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, payload);
        };
    }
    // Hands over the events seen so far and leaves the list empty, so each event is returned once;
    // count() leaves them in place.
    std::vector<std::pair<std::string, json>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// The base sink locks mutex_ around each sink_it_ call. The two public methods must therefore lock
// it themselves, while sink_it_ must not: the mutex is not recursive and a second lock would hang.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Copies the bare message text, without time or level. The view in msg is valid only
        // during this call, so it cannot be stored as it is.
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Attaches a capturing sink to the control API's logger for the life of the object.
struct LogCapture {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = pellax_core::log::logger(ws::LOG_TARGET);
    LogCapture() {
        logger->sinks().push_back(sink);
        // Messages below info are dropped by the logger before they reach the sink.
        logger->set_level(spdlog::level::info);
    }
    // Leaves the logger switched off, whatever its level was before the capture. The sink is found
    // by pointer identity, so other sinks attached to the same logger stay.
    ~LogCapture() {
        logger->set_level(spdlog::level::off);
        std::erase(logger->sinks(), sink);
    }
    std::vector<std::string> lines() { return sink->lines(); }
};

// ---- a server record with fake clients

struct FakeServer {
    // The time used when a test gives none. It is passed to the server's constructor call, and
    // members are initialised in declaration order, so it must stay above server; events must stay
    // above emitter for the same reason.
    ws::Clock::time_point t0 = ws::Clock::now();
    std::shared_ptr<ws::WsApiServer> server;
    Events events;
    ws::ApiEmitter emitter{events.emitter()};
    // The test's end of each client's queue: the same outbox object is given to register_client,
    // so what the server queues for a client can be popped here without a socket.
    std::map<std::uint32_t, std::shared_ptr<ws::Outbox>> outboxes;

    explicit FakeServer(double top_db = 0.0, const std::string& token = "secret")
        : server(ws::new_ws_api_server(top_db, token, t0)) {}

    std::uint32_t add_client() {
        auto outbox = std::make_shared<ws::Outbox>();
        const auto id = ws::register_client(*server, outbox);
        EXPECT_TRUE(id.has_value());
        outboxes[*id] = outbox;
        return *id;
    }
    // Every text queued for the client, oldest first.
    std::vector<std::string> drain(std::uint32_t id) {
        // Pops until the queue reports nothing left, so a second drain right after returns an
        // empty list. An id that add_client did not return makes at() throw.
        std::vector<std::string> texts;
        while (auto t = outboxes.at(id)->pop()) texts.push_back(*t);
        return texts;
    }
    // The one reply to one request.
    std::string request(std::uint32_t id, const std::string& text, ws::Clock::time_point now) {
        // Calls the message handler directly and then empties the outbox. Updates still queued
        // from an earlier push would be counted as replies and fail the check below, so drain the
        // client before sending a request.
        ws::handle_message(emitter, *server, id, text, now);
        auto texts = drain(id);
        EXPECT_EQ(texts.size(), 1u) << text;
        return texts.empty() ? std::string() : texts.front();
    }
    std::string request(std::uint32_t id, const std::string& text) { return request(id, text, t0); }
    void push(const ws::PushSnapshot& snapshot, ws::Clock::time_point now) {
        ws::push_to_server(*server, snapshot, now);
    }
    void push(const ws::PushSnapshot& snapshot) { push(snapshot, t0); }
    // Copies the client record under the lock, so a test can inspect it at leisure; later changes
    // on the server do not show in the copy.
    ws::WsClient client_copy(std::uint32_t id) {
        std::lock_guard lock(server->clients_mutex);
        return server->clients.at(id);
    }
};

// Volume is in percent: 50 is published as _percent 50.0 and _volume 0.5. Fields not set here keep
// the defaults of PushPlayer.
inline ws::PushPlayer card(const std::string& name, double volume, bool on = false) {
    ws::PushPlayer p;
    p.name = name;
    p.volume = volume;
    p.on = on;
    p.zone = "Zone " + name;
    return p;
}

// `n` cards named "Card 1".. at the given volume.
inline ws::PushSnapshot cards(std::size_t n, double volume = 50.0) {
    ws::PushSnapshot s;
    // Positions count from 0 but names and fader numbers from 1, so players[2] is "Card 3" on
    // fader 3.
    for (std::size_t i = 0; i < n; ++i) s.players.push_back(card("Card " + std::to_string(i + 1), volume));
    return s;
}

// ---- sockets

// A port free on both 0.0.0.0 and [::] at this moment (the kernel's choice, so parallel tests differ).
inline std::uint16_t free_port() {
    // Each round lets the kernel pick an IPv4 port and then tries the same number on IPv6. If that
    // is taken there, the round is dropped and a new number is drawn, up to 50 times; after that
    // the test fails and 0 is returned.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int s4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
        // The port was left 0 for bind, which means "choose one"; getsockname writes the chosen
        // number back into a4.
        socklen_t len = sizeof a4;
        ::getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &len);
        const std::uint16_t port = ntohs(a4.sin_port);
        const int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without V6ONLY a bind to [::] can claim the IPv4 side as well and would collide with s4,
        // which is still open and holds the same port.
        const int one = 1;
        ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(port);
        // Both sockets are closed before returning so that the caller can bind the port itself.
        // Nothing reserves it from then on.
        const bool ok6 = ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        ::close(s6);
        ::close(s4);
        if (ok6) return port;
    }
    ADD_FAILURE() << "no free port";
    return 0;
}

// Polls `condition` until it holds or a generous deadline passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = patience()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline: the condition may have come true during the final sleep.
    // With a limit of zero this is the only check made.
    return condition();
}

// Frame types as numbered by the WebSocket protocol; those from CLOSE up are control frames. The
// enum is unscoped so that its names convert to the plain byte send_frame takes, which also
// accepts numbers not listed here.
enum Opcode : std::uint8_t { CONT = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA };

// A received frame as recv_frame decodes it. The reserved bits and the mask flag are not kept.
struct Frame {
    std::uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
};

// A WebSocket client that writes and reads raw frames.
class RawClient {
  public:
    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // to this object.
    RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    // TCP connect only; over IPv4 from `from` (another loopback address) when given.
    bool connect(std::uint16_t port, bool ipv6 = false, const char* from = nullptr) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding before connecting sets the source address the server sees. The local port stays
        // 0, so the kernel picks it. With ipv6 set, `from` has no effect.
        if (from && !ipv6) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        }
        int rc = -1;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Switches off Nagle's algorithm, so small writes leave at once. Otherwise a frame sent in
        // pieces could sit in the kernel until earlier bytes are acknowledged, which would blur
        // tests about timing.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return rc == 0;
    }

    // An opening request as a console sends it (no Origin), or as a page from `origin` does.
    static std::string request(const std::string& origin = {}) {
        // The key can be the same for each connection because handshake() checks only the status
        // of the answer; a test that cares about other headers reads them from head().
        return "GET /any/path HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") +
               "Sec-WebSocket-Protocol: chat\r\n\r\n";
    }

    // TCP connect and the opening handshake; true on "101".
    bool open(std::uint16_t port, bool ipv6 = false, const char* from = nullptr) {
        return connect(port, ipv6, from) && handshake(request());
    }

    // Sends (the rest of) an opening request and reads the answer's head; true on "101".
    bool handshake(std::string_view bytes) {
        if (!send_raw(bytes)) return false;
        std::string head;
        // The answer may come in several pieces, so reading goes on until the blank line that ends
        // the head. The patience applies to each wait, not to the whole loop.
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c[512];
            if (!wait_readable(patience())) return false;
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return false;
            head.append(c, static_cast<std::size_t>(n));
        }
        // The 4 steps over the blank line. A server may send frames right behind its answer and
        // the same recv can pick them up; they go to pending_, where read_exact looks first, or
        // they would be lost.
        const auto end = head.find("\r\n\r\n") + 4;
        pending_ = head.substr(end);
        // Stored for a refusal too, so a test can look at the answer after handshake() returned
        // false.
        head_ = head.substr(0, end);
        return head.starts_with("HTTP/1.1 101");
    }

    const std::string& head() const { return head_; }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error; the default
            // SIGPIPE would end the whole test process. send may accept only part of the bytes,
            // hence the loop.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Builds one frame and checks nothing, so a test can also produce what the protocol forbids:
    // unmasked client frames, reserved bits, a fragmented control frame.
    static std::string encode(std::uint8_t opcode, std::string_view payload, bool fin = true,
                              bool masked = true, std::uint8_t rsv = 0) {
        std::string f;
        // A final TEXT frame starts with 0x80 | 0x01 = 0x81; with rsv 4 it becomes 0xC1, since 4
        // << 4 is 0x40.
        f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
        const std::uint8_t mask_bit = masked ? 0x80 : 0;
        // The length takes the shortest of three forms, high byte first. 5 bytes give a single 5;
        // 300 bytes give 126 followed by 0x01 0x2C; above 65535 it is 127 and eight bytes. The
        // mask flag shares the first length byte.
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(mask_bit | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            f.push_back(static_cast<char>(mask_bit | 126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            f.push_back(static_cast<char>(mask_bit | 127));
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
        }
        // A fixed key makes the bytes of a frame repeatable. It is used in turn: payload byte 0
        // and byte 4 are both combined with key[0].
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked) f.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
        }
        return f;
    }

    bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                    std::uint8_t rsv = 0) {
        return send_raw(encode(opcode, payload, fin, masked, rsv));
    }
    bool send_text(std::string_view text) { return send_frame(TEXT, text); }

    // The next frame, or absent on time-out or end of stream (see closed()).
    std::optional<Frame> recv_frame(std::chrono::milliseconds limit = patience()) {
        // One deadline covers header, extended length and payload together, so a server that sends
        // byte by byte cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string header;
        if (!read_exact(2, header, deadline)) return std::nullopt;
        Frame f;
        f.fin = (header[0] & 0x80) != 0;
        f.opcode = static_cast<std::uint8_t>(header[0] & 0x0F);
        // Drops the mask flag and keeps the 7-bit length. No unmasking follows, because the
        // protocol has servers send their payload plain.
        std::uint64_t len = static_cast<std::uint8_t>(header[1]) & 0x7F;
        std::string ext;
        if (len == 126) {
            if (!read_exact(2, ext, deadline)) return std::nullopt;
            // The casts matter: where char is signed, a byte such as 0xFF would turn into -1 and
            // spoil the sum. 0x01 0x2C gives 300.
            len = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
        } else if (len == 127) {
            if (!read_exact(8, ext, deadline)) return std::nullopt;
            len = 0;
            for (const char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
        }
        // For length 0 this succeeds at once without touching the socket, so an empty frame is
        // complete after its header.
        if (!read_exact(static_cast<std::size_t>(len), f.payload, deadline)) return std::nullopt;
        return f;
    }

    // The next text message, answering nothing itself; control frames in between are skipped.
    std::optional<std::string> recv_text(std::chrono::milliseconds limit = patience()) {
        // The deadline is fixed once and each recv_frame gets what is left, so a stream of pings
        // cannot keep the call alive.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = recv_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!f) return std::nullopt;
            // Fin is not looked at: a message is expected to arrive in one frame.
            if (f->opcode == TEXT) return f->payload;
            // The close frame is consumed here and its code is gone; a test that wants the code
            // calls recv_frame and close_code instead.
            if (f->opcode == CLOSE) return std::nullopt;
        }
        return std::nullopt;
    }

    // A request and its reply.
    std::optional<json> call(const json& request) {
        if (!send_text(request.dump())) return std::nullopt;
        // Takes the next text as the reply, whatever it is. On a subscribed connection, read
        // waiting updates first.
        auto text = recv_text();
        if (!text) return std::nullopt;
        // With exceptions off, text that is not JSON gives a discarded value, not an absent one.
        return json::parse(*text, nullptr, false);
    }

    // Tells the two failures of recv_frame apart: true after end of stream or a socket error,
    // false after a time-out. Only read_exact sets it, so handshake() and wait_tcp_closed() leave
    // it alone.
    bool closed() const { return closed_; }

    // True once the server has ended the TCP connection (reading past any frames still buffered).
    bool wait_tcp_closed(std::chrono::milliseconds limit = patience()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Frames buffered or still arriving are thrown away here, so read the ones a test needs
        // before calling this.
        pending_.clear();
        while (std::chrono::steady_clock::now() < deadline) {
            if (!wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())))
                return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly end and a negative value an error such as a reset; both count as
            // ended.
            if (n <= 0) return true;
        }
        return false;
    }

    // Closes our end, as a well-behaved client does once the server has ended the connection.
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting to -1 keeps the destructor or a second call from closing a number the system
        // may have given to another socket by then.
        fd_ = -1;
    }

    int fd() const { return fd_; }

  private:
    bool wait_readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // A negative time-out would make poll wait forever, so it is cut to 0. Poll also returns
        // above 0 on a hang-up, and the recv that follows then reports the end.
        return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, limit.count()))) > 0;
    }

    // Delivers exactly n bytes, from pending_ first and then from the socket. If one recv brings
    // two frames, the second stays in pending_ for the next call.
    bool read_exact(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline) {
        out.clear();
        while (out.size() < n) {
            // Buffered bytes come before the deadline check, so a frame that has already been read
            // is returned even with a limit of zero.
            if (!pending_.empty()) {
                const std::size_t take = std::min(n - out.size(), pending_.size());
                out.append(pending_, 0, take);
                pending_.erase(0, take);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(left)) return false;
            char buf[65536];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            pending_.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    // Bytes received but not yet consumed, in stream order.
    std::string pending_;
    std::string head_;
    bool closed_ = false;
};

// Close code of a close frame's payload; 1005 ("no status") for an empty payload.
inline int close_code(const Frame& f) {
    // A payload of one byte is treated like an empty one, since a code needs two. The bytes 0x03
    // 0xE8 give 1000.
    if (f.payload.size() < 2) return 1005;
    return (static_cast<std::uint8_t>(f.payload[0]) << 8) | static_cast<std::uint8_t>(f.payload[1]);
}

}  // namespace ws_test
