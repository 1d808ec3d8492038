#include "pellax_core/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "pellax_core/log.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::udp {

namespace {

constexpr const char* LOG_TARGET = "pellax_core::udp";
constexpr std::size_t COMMAND_WORD = 4;  // "PLAY" or "STOP"
constexpr std::uint32_t PLAYER_MIN = 1;
constexpr std::uint32_t PLAYER_MAX = 99;

std::string system_text(int error) {
    return std::system_category().message(error);
}

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};


// The datagram as a double-quoted literal for the log: quotes, backslashes and control characters escaped, so
// a sender cannot forge log lines.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) {
                    char escape[16];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out.append(
                        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
                }
        }
    }
    out += '"';
    return out;
}

void udp_loop(const std::stop_token& stop, const Socket& socket, std::uint16_t port, const Emitter& emit) {
    std::array<char, DATAGRAM_MAX> buffer{};
    while (!stop.stop_requested()) {
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(socket.fd(), &message, 0);
        if (n < 0) {
            const int error = errno;
            // A signal delivered to this thread is no more than a short time-out.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            PELLAX_LOG_WARN(LOG_TARGET, "udp recv error: {}", system_text(error));
            continue;
        }
        // Linux hands over the first DATAGRAM_MAX bytes of a longer datagram; its tail may change what the
        // head means, so the whole datagram is dropped.
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            PELLAX_LOG_WARN(LOG_TARGET, "udp recv error: {}", system_text(EMSGSIZE));
            continue;
        }
        const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
        if (!text::is_utf8(text)) {
            PELLAX_LOG_WARN(LOG_TARGET, "udp: ignoring non-UTF-8 datagram");
            continue;
        }
        const auto command = parse_datagram(text);
        if (!command) {
            PELLAX_LOG_WARN(LOG_TARGET, "udp: ignoring unrecognized command {}", quoted(text));
            continue;
        }
        PELLAX_LOG_INFO(LOG_TARGET, "udp: {} player={}", command->action, command->player);
        if (!emit) continue;
        try {
            emit(EVENT_UDP_COMMAND, udp_command_to_value(*command));
        } catch (...) {  // the page may be gone; the remote keeps listening
        }
    }
    PELLAX_LOG_INFO(LOG_TARGET, "udp server on port {} stopped", port);
}

std::string port_error(std::uint16_t port, const std::string& text) {
    return "UDP port " + std::to_string(port) + ": " + text;
}

}  // namespace

nlohmann::json udp_command_to_value(const UdpCommand& command) {
    return {{"action", command.action}, {"player", command.player}};
}

std::optional<UdpCommand> parse_datagram(std::string_view text) {
    const std::string_view trimmed = pellax_core::text::trim_white_space(text);
    if (trimmed.size() <= COMMAND_WORD) return std::nullopt;

    std::string word(trimmed.substr(0, COMMAND_WORD));
    for (auto& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string action;
    if (word == "PLAY") {
        action = "play";
    } else if (word == "STOP") {
        action = "stop";
    } else {
        return std::nullopt;
    }

    std::uint64_t number = 0;
    for (const char c : trimmed.substr(COMMAND_WORD)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > UINT32_MAX) return std::nullopt;
    }
    if (number < PLAYER_MIN || number > PLAYER_MAX) return std::nullopt;
    return UdpCommand{std::move(action), static_cast<std::uint32_t>(number)};
}

std::optional<std::string> start_udp(const Emitter& emit, State& state, const config::UdpSettings& settings) {
    std::lock_guard guard(state.mutex_);
    // The old thread sees the stop at its next check, within one receive time-out.
    std::jthread old = std::move(state.thread_);
    old.request_stop();
    if (!settings.enabled) {
        if (old.joinable()) old.join();  // the port is free once the command answers
        return std::nullopt;
    }
    // The pause gives an old thread time to let go of its socket; a first start has none to wait for, and sleeping
    // there would hold the main thread (and the window's start) for nothing.
    if (old.joinable()) std::this_thread::sleep_for(RESTART_PAUSE);
    // Normally done by now; waiting covers a thread still handing over a datagram, whose socket would
    // otherwise make the new bind fail.
    if (old.joinable()) old.join();

    const std::uint16_t port = settings.port;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return port_error(port, system_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return port_error(port, system_text(errno));
    const timeval timeout{
        0, static_cast<suseconds_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(RECEIVE_TIMEOUT).count())};
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return port_error(port, system_text(errno));

    try {
        state.thread_ = std::jthread([socket = std::move(socket), port, emit](const std::stop_token& stop) {
            udp_loop(stop, socket, port, emit);
        });
    } catch (const std::system_error& e) {  // no thread could be started; the remote stays off
        return port_error(port, e.code().message());
    }
    ::pthread_setname_np(state.thread_.native_handle(), "udp-remote");
    PELLAX_LOG_INFO(LOG_TARGET, "udp server listening on {}:{}", BIND_ADDRESS, port);
    return std::nullopt;
}

std::optional<std::string> apply_udp_settings(const Emitter& emit, State& state,
                                              const config::UdpSettings& settings) {
    nlohmann::json patch = nlohmann::json::object();
    patch["udp"] = config::udp_settings_to_value(settings);
    if (auto error = config::merge_settings(patch)) return error;
    return start_udp(emit, state, settings);
}

}  // namespace pellax_core::udp
