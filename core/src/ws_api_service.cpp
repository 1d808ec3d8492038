// Starting, stopping and restarting the control API, its status, and the push of card snapshots.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pellax_core/log.hpp"
#include "pellax_core/ws_api_detail.hpp"

namespace pellax_core::ws_api {
namespace {

constexpr int LISTEN_BACKLOG = 128;
// Linux keeps thread names to 15 characters, so "ws-api-accept-9258" would not fit.
constexpr const char* THREAD_NAME_PREFIX = "wsapi-acc-";

std::string system_text(int error) {
    return std::system_category().message(error);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

struct Bound {
    Fd socket;
    std::string error;  // set when socket is not open
};

// A listening TCP socket on every address of the family. SO_REUSEADDR lets a restart bind over connections
// of the old server still in TIME_WAIT (on Linux it never admits a second listener); IPV6_V6ONLY keeps the
// IPv6 socket from claiming the IPv4 port as well.
Bound open_listener(int family, std::uint16_t port) {
    Bound result;
    Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        result.error = system_text(errno);
        return result;
    }
    const int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = 0;
    if (family == AF_INET6) {
        ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        rc = ::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        rc = ::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(s.fd, LISTEN_BACKLOG) != 0) {
        result.error = system_text(errno);
        return result;
    }
    const int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        result.error = system_text(errno);
        return result;
    }
    result.socket = std::move(s);
    return result;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}

// Cancels the running server (its connections close) and waits, bounded, until its listening sockets are
// closed so the port can be bound again at once. Threads that have ended are joined. Slot lock held.
void end_running_server(AppWsApi& app) {
    if (app.server) {
        app.token.request_stop();
        app.server.reset();
        app.token = std::stop_source();
        const auto deadline = Clock::now() + LISTENER_CLOSE_WAIT;
        for (const auto& t : app.threads) t->signals->wait_listener_closed(deadline);
    }
    std::erase_if(app.threads, [](const std::unique_ptr<AcceptThread>& t) {
        if (!t->signals->is_finished()) return false;
        if (t->thread.joinable()) t->thread.join();  // ended already: returns at once
        return true;
    });
}

}  // namespace

AppWsApi::AppWsApi() = default;

AppWsApi::~AppWsApi() {
    std::lock_guard lock(server_slot_mutex);
    token.request_stop();
    server.reset();
    threads.clear();  // each jthread joins; cancelled threads end as soon as their sockets are closed
}

nlohmann::ordered_json ws_api_status_to_value(const WsApiStatus& status) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["running"] = status.running;
    value["error"] = status.error;
    return value;
}

std::optional<std::string> start_ws_api(const Emitter& emit, AppWsApi& app, std::uint16_t port, double top_db,
                                        const std::string& token, const ConnectionLimits& limits) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(app.server_slot_mutex);
        end_running_server(app);
        [&] {
            Bound v4 = open_listener(AF_INET, port);
            if (v4.socket.fd < 0) {
                error = v4.error;
                return;
            }
            // Port 0 asks for any free port; the IPv6 socket then takes the same one.
            const std::uint16_t bound_port = port != 0 ? port : local_port(v4.socket.fd);
            Bound v6 = open_listener(AF_INET6, bound_port);  // a machine without IPv6 serves IPv4 only

            auto server = new_ws_api_server(top_db, token);
            auto emitter = std::make_shared<const ApiEmitter>(ApiEmitter{emit});
            std::stop_source cancel;
            const std::string thread_name = THREAD_NAME_PREFIX + std::to_string(bound_port);
            std::vector<std::unique_ptr<AcceptThread>> started;
            std::pair<Fd*, bool> sockets[] = {{&v4.socket, false}, {&v6.socket, true}};
            for (auto& [socket, ipv6] : sockets) {
                if (socket->fd < 0) continue;
                auto t = std::make_unique<AcceptThread>();
                t->signals = std::make_shared<AcceptSignals>();
                try {
                    const int fd = socket->fd;
                    t->thread = std::jthread([fd, ipv6 = ipv6, server, emitter, stop = cancel.get_token(),
                                              signals = t->signals, thread_name, limits] {
                        accept_thread_main(fd, ipv6, server, emitter, stop, signals, thread_name, limits);
                    });
                    socket->release();  // the thread owns it now
                } catch (const std::system_error& e) {
                    cancel.request_stop();  // a thread already started ends at once
                    for (auto& s : started) app.threads.push_back(std::move(s));
                    error = e.code().message();
                    return;  // sockets not handed over close with their Fd
                }
                started.push_back(std::move(t));
            }
            for (auto& s : started) app.threads.push_back(std::move(s));
            app.server = std::move(server);
            app.token = std::move(cancel);
            PELLAX_LOG_INFO(LOG_TARGET, "ws control api listening on port {}", bound_port);
        }();
    }
    set_last_error(app, error.value_or(std::string()));
    return error;
}

void stop_ws_api(AppWsApi& app) {
    {
        std::lock_guard lock(app.server_slot_mutex);
        end_running_server(app);
    }
    set_last_error(app, {});
}

std::optional<std::string> apply_ws_api_settings(const Emitter& emit, AppWsApi& app,
                                                 const config::WsApiSettings& settings) {
    nlohmann::json patch = nlohmann::json::object();
    patch["wsApi"] = config::ws_api_settings_to_value(settings);
    if (auto error = config::merge_settings(patch)) return error;
    if (!settings.enabled) {
        stop_ws_api(app);
        return std::nullopt;
    }
    const double top_db = settings.faderMaxPlus10Db ? 10.0 : 0.0;
    if (auto error = start_ws_api(emit, app, settings.port, top_db, settings.token)) {
        return "WebSocket API port " + std::to_string(settings.port) + ": " + *error;
    }
    return std::nullopt;
}

WsApiStatus read_ws_api_status(AppWsApi& app) {
    WsApiStatus status;
    {
        std::lock_guard lock(app.server_slot_mutex);
        status.running = app.server != nullptr;
    }
    {
        std::lock_guard lock(app.last_error_mutex);
        status.error = app.last_error;
    }
    return status;
}

void set_last_error(AppWsApi& app, std::string_view error) {
    std::string copy(error);
    std::lock_guard lock(app.last_error_mutex);
    app.last_error = std::move(copy);
}

void apply_snapshot(AppWsApi& app, const PushSnapshot& snapshot) {
    std::lock_guard lock(app.server_slot_mutex);
    if (!app.server) return;  // nothing runs: the next server starts empty until the next push
    push_to_server(*app.server, snapshot, Clock::now());
}

}  // namespace pellax_core::ws_api
