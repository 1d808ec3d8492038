// Control API over loopback: 10 subscribed clients and 99 faders.
//  - WsApiPushToUpdate: a push that changes one fader, until its update has reached every client (p50, p99).
//  - WsApiSetRoundTrip: set requests on one connection, each waiting for its reply (requests per second).
//  - EchoRoundTrip10 / EchoRoundTrip: the same clients against a bare Beast echo server: one message each on
//    the 10 connections until all echoes are back, and sequential round trips on one connection. The limit
//    of what loopback and Beast allow.
#include "pellax_core/ws_api.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ws_api = pellax_core::ws_api;

constexpr int CLIENTS = 10;
constexpr int FADERS = 99;

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A blocking client connection.
struct Client {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    explicit Client(std::uint16_t port) {
        ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/");
        ws.text(true);
    }
    std::string call(const std::string& text) {
        ws.write(net::buffer(text));
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
};

// Clients that read on their own threads and count the messages they receive.
struct Listeners {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> readers;
    std::atomic<std::uint64_t> received{0};

    Listeners(std::uint16_t port, const std::string& first_request) {
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            if (!first_request.empty()) clients.back()->call(first_request);
        }
        for (auto& c : clients) {
            readers.emplace_back([this, client = c.get()] {
                beast::flat_buffer buffer;
                beast::error_code ec;
                for (;;) {
                    client->ws.read(buffer, ec);
                    if (ec) return;
                    buffer.consume(buffer.size());
                    received.fetch_add(1);
                    received.notify_all();
                }
            });
        }
    }
    ~Listeners() {
        for (auto& c : clients) {
            beast::error_code ignored;
            c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        }
        for (auto& t : readers) t.join();
    }
    void wait_for(std::uint64_t target) {
        for (auto seen = received.load(); seen < target; seen = received.load()) received.wait(seen);
    }
};

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

ws_api::PushSnapshot faders(int changed, double volume) {
    ws_api::PushSnapshot s;
    for (int i = 0; i < FADERS; ++i) {
        ws_api::PushPlayer p;
        p.name = "Studio " + std::to_string(i + 1);
        p.zone = "Zone " + std::to_string(i + 1);
        p.volume = i == changed ? volume : 40.0;
        p.favorites = 12;
        p.take = ws_api::PushTake{"A take of some length", "An artist", 0, 240000};
        s.players.push_back(std::move(p));
    }
    return s;
}

void WsApiPushToUpdate(benchmark::State& state) {
    ws_api::AppWsApi app;
    const auto port = free_port();
    if (ws_api::start_ws_api([](const std::string&, const nlohmann::json&) {}, app, port, 0.0, "t")) {
        state.SkipWithError("server did not start");
        return;
    }
    auto snapshot = faders(-1, 0);
    ws_api::apply_snapshot(app, snapshot);
    Listeners listeners(port, R"({"method":"subscribe","path":"/audio/mixers/0/faders"})");
    ws_api::apply_snapshot(app, snapshot);  // the first publication: everything, once
    listeners.wait_for(CLIENTS);
    std::vector<double> micros;
    std::uint64_t target = CLIENTS;
    int step = 0;
    for (auto _ : state) {
        auto& moved = snapshot.players[static_cast<std::size_t>(step++ % FADERS)];
        moved.volume = moved.volume == 40.0 ? 41.0 : 40.0;  // exactly one fader changes
        const auto start = Clock::now();
        ws_api::apply_snapshot(app, snapshot);
        target += CLIENTS;
        listeners.wait_for(target);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report_percentiles(state, micros);
    ws_api::stop_ws_api(app);
}
BENCHMARK(WsApiPushToUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void WsApiSetRoundTrip(benchmark::State& state) {
    ws_api::AppWsApi app;
    const auto port = free_port();
    std::atomic<std::uint64_t> events{0};
    if (ws_api::start_ws_api([&](const std::string&, const nlohmann::json&) { events.fetch_add(1); }, app,
                             port, 0.0, "t")) {
        state.SkipWithError("server did not start");
        return;
    }
    ws_api::apply_snapshot(app, faders(-1, 0));
    Client client(port);
    client.call(R"({"method":"auth","token":"t"})");
    std::vector<double> micros;
    int step = 0;
    for (auto _ : state) {
        const std::string request = R"({"method":"set","path":"/audio/mixers/0/faders/)" +
                                    std::to_string(1 + step++ % FADERS) + R"(/fader","payload":-6.0})";
        const auto start = Clock::now();
        benchmark::DoNotOptimize(client.call(request));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    report_percentiles(state, micros);
    ws_api::stop_ws_api(app);
}
BENCHMARK(WsApiSetRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// ---- the limit: a bare Beast echo server on one single-threaded io_context

class EchoSession : public std::enable_shared_from_this<EchoSession> {
  public:
    explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}
    void start() {
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

  private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->ws_.text(self->ws_.got_text());
            self->ws_.async_write(self->buffer_.data(), [self](beast::error_code wec, std::size_t) {
                if (wec) return;
                self->buffer_.consume(self->buffer_.size());
                self->read();
            });
        });
    }
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

struct EchoServer {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    std::thread thread;

    EchoServer() {
        accept();
        thread = std::thread([this] { ioc.run(); });
    }
    ~EchoServer() {
        ioc.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<EchoSession>(std::move(socket))->start();
            accept();
        });
    }
};

const std::string UPDATE_SIZED =
    R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"37":{"_percent":51.0,"_volume":0.51,)"
    R"("fader":-5.8}}}}}}})";

void EchoRoundTrip10(benchmark::State& state) {
    EchoServer server;
    Listeners listeners(server.port(), "");
    std::vector<double> micros;
    std::uint64_t target = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (auto& c : listeners.clients) c->ws.write(net::buffer(UPDATE_SIZED));
        target += CLIENTS;
        listeners.wait_for(target);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report_percentiles(state, micros);
}
BENCHMARK(EchoRoundTrip10)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void EchoRoundTrip(benchmark::State& state) {
    EchoServer server;
    Client client(server.port());
    const std::string request = R"({"method":"set","path":"/audio/mixers/0/faders/37/fader","payload":-6.0})";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(client.call(request));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    report_percentiles(state, micros);
}
BENCHMARK(EchoRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
