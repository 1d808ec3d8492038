// Hostile peers against both remote-control servers, over loopback. After each case a working surface is
// still served within its normal time, and the server's descriptors and heap stay bounded.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>

#include "pellax_core/udp.hpp"
#include "ws_api_test_support.hpp"

using namespace ws_test;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool HEAP_MEASURABLE = false;  // the sanitizer's allocator keeps freed memory on purpose
#else
constexpr bool HEAP_MEASURABLE = true;
#endif
// Far above what a bounded server needs (an 8 MiB outbox, a 1 MiB message), far below what an unbounded one
// would take.
constexpr std::size_t HEAP_SLACK = 64 * 1024 * 1024;

std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void expect_heap_bounded(std::size_t before) {
    if (!HEAP_MEASURABLE) return;
    EXPECT_LT(heap_in_use(), before + HEAP_SLACK);
}

// Sockets of this process whose local port is `port` and that are not listening: the server's side of its
// connections (or, for UDP, the remote's socket).
std::size_t sockets_on(std::uint16_t port, int type) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        int sock_type = 0;
        int listening = 0;
        socklen_t opt_len = sizeof sock_type;
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &sock_type, &opt_len);
        opt_len = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len);
        if (sock_type != type || listening != 0) continue;
        std::uint16_t local = 0;
        if (addr.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        if (addr.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        if (local == port) ++n;
    }
    return n;
}

// Sends without waiting; false once the connection is gone. A full buffer is no failure.
bool send_some(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What one case leaves connected while the surface is checked: the hostile peers and a thread that keeps
// feeding them.
struct Attack {
    std::vector<RawClient> peers;
    std::jthread feeder;
};

class WsApiHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellax-wsapi-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("ProgramData", dir_.c_str(), 1);
        port_ = free_port();
        ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port_, 0.0, "t", limits_), std::nullopt);
    }
    void TearDown() override {
        ws::stop_ws_api(app_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A surface connects, registers and has its request answered, all within 2 s.
    bool surface_served() {
        const auto start = std::chrono::steady_clock::now();
        RawClient c;
        if (!c.open(port_)) return false;
        if (!c.send_text(R"({"method":"get","path":"/general/_api_version","msgID":1})")) return false;
        const auto reply = c.recv_text(2s);
        return reply && std::chrono::steady_clock::now() - start < 2s;
    }

    RawClient registered() {
        RawClient c;
        EXPECT_TRUE(c.open(port_));
        EXPECT_TRUE(c.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
        return c;
    }

    ws::ConnectionLimits limits_{1s, 16};
    fs::path dir_;
    std::uint16_t port_ = 0;
    Events events_;
    ws::AppWsApi app_;
};

}  // namespace

TEST_F(WsApiHostile, EachCaseLeavesTheServerServingAndBounded) {
    const std::size_t socket_bound = ws::MAX_CLIENTS + 2 * limits_.max_unregistered;
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');

    struct Case {
        const char* name;
        std::function<Attack()> attack;
        bool server_ends_them;  // the server closes the hostile peers itself
    };
    const Case cases[] = {
        {"hundreds of idle TCP connections",
         [&] {
             Attack a;
             for (int i = 0; i < 300; ++i) {
                 RawClient c;
                 if (c.connect(port_)) a.peers.push_back(std::move(c));
             }
             EXPECT_EQ(a.peers.size(), 300u);
             return a;
         },
         true},
        {"handshakes sent one byte a second",
         [&] {
             Attack a;
             for (int i = 0; i < 40; ++i) {
                 RawClient c;
                 if (c.connect(port_)) a.peers.push_back(std::move(c));
             }
             std::vector<int> fds;
             for (auto& p : a.peers) fds.push_back(p.fd());
             a.feeder = std::jthread([fds, &handshake](std::stop_token stop) {
                 for (std::size_t at = 0; at < handshake.size() && !stop.stop_requested(); ++at) {
                     for (const int fd : fds) send_some(fd, handshake.substr(at, 1));
                     for (int t = 0; t < 20 && !stop.stop_requested(); ++t) std::this_thread::sleep_for(50ms);
                 }
             });
             return a;
         },
         true},
        {"an 8 MiB frame",
         [&] {
             Attack a;
             a.peers.push_back(registered());
             // FIN and text; masked, 64-bit length 0x800000; a mask key of zeros.
             const std::string header("\x81\xFF\0\0\0\0\0\x80\0\0\0\0\0\0", 14);
             a.feeder = std::jthread([fd = a.peers[0].fd(), header, &chunk](std::stop_token stop) {
                 if (!send_some(fd, header)) return;
                 for (std::size_t sent = 0; sent < 8u * 1024 * 1024 && !stop.stop_requested();) {
                     if (!send_some(fd, chunk)) return;
                     sent += chunk.size();
                     std::this_thread::sleep_for(1ms);
                 }
             });
             return a;
         },
         true},
        {"endless continuation frames",
         [&] {
             Attack a;
             a.peers.push_back(registered());
             a.feeder = std::jthread([fd = a.peers[0].fd(), &chunk](std::stop_token stop) {
                 if (!send_some(fd, RawClient::encode(TEXT, "{", false))) return;
                 const std::string cont = RawClient::encode(CONT, chunk, false);
                 while (!stop.stop_requested()) {
                     if (!send_some(fd, cont)) return;
                     std::this_thread::sleep_for(1ms);
                 }
             });
             return a;
         },
         true},
        {"a ping flood from a client that never reads its pongs",
         [&] {
             Attack a;
             a.peers.push_back(registered());
             a.feeder = std::jthread([fd = a.peers[0].fd()](std::stop_token stop) {
                 const std::string ping = RawClient::encode(PING, std::string(125, 'p'));
                 std::string burst;
                 for (int i = 0; i < 100; ++i) burst += ping;
                 while (!stop.stop_requested()) {
                     if (!send_some(fd, burst)) return;
                     std::this_thread::sleep_for(1ms);
                 }
             });
             return a;
         },
         false},
        {"a client that never reads its updates",
         [&] {
             Attack a;
             a.peers.push_back(registered());
             EXPECT_TRUE(
                 a.peers[0].call({{"method", "subscribe"}, {"path", "/audio/mixers/0/faders"}}).has_value());
             const int small = 4096;
             ::setsockopt(a.peers[0].fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             a.feeder = std::jthread([this](std::stop_token stop) {
                 auto snapshot = cards(99);
                 for (std::uint64_t push = 1; push <= 2000 && !stop.stop_requested(); ++push) {
                     for (auto& p : snapshot.players)
                         p.take = ws::PushTake{std::string(1000, static_cast<char>('a' + push % 26)),
                                               "artist", push * 250, 600000};
                     ws::apply_snapshot(app_, snapshot);
                     std::this_thread::sleep_for(1ms);
                 }
             });
             return a;
         },
         true},
    };

    const std::size_t heap_before = heap_in_use();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Attack attack = c.attack();
            EXPECT_TRUE(surface_served());
            EXPECT_LE(sockets_on(port_, SOCK_STREAM), socket_bound);
            expect_heap_bounded(heap_before);
            if (c.server_ends_them) {
                // Seen from the server's side: reading on the peers' side would change what they do.
                EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 0; }, 15s))
                    << sockets_on(port_, SOCK_STREAM) << " server sockets left";
            }
            EXPECT_TRUE(surface_served());
            attack.feeder = {};  // stops and joins it
        }
        EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 0; }, 15s))
            << sockets_on(port_, SOCK_STREAM) << " server sockets left";
        expect_heap_bounded(heap_before);
    }
}

// The opening stage ends at its deadline whatever the peer does; registered clients have none.
TEST_F(WsApiHostile, OpeningStageHasADeadline) {
    RawClient silent;
    ASSERT_TRUE(silent.connect(port_));
    RawClient half;
    ASSERT_TRUE(half.connect(port_));
    ASSERT_TRUE(half.send_raw("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(silent.wait_tcp_closed(15s));
    EXPECT_TRUE(half.wait_tcp_closed(15s));

    RawClient quiet = registered();
    std::this_thread::sleep_for(limits_.opening_deadline + 500ms);
    EXPECT_TRUE(quiet.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
}

// A full set of unregistered connections gives way to a new one, oldest first; registered clients are not
// part of it.
TEST_F(WsApiHostile, OldestUnregisteredGivesWay) {
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port_, 0.0, "t", {60s, 4}), std::nullopt);
    RawClient quiet = registered();
    std::vector<RawClient> idle(4);
    for (auto& c : idle) ASSERT_TRUE(c.connect(port_));
    RawClient newest;
    ASSERT_TRUE(newest.connect(port_));
    EXPECT_TRUE(idle[0].wait_tcp_closed(15s));  // long before the deadline
    EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 5; }));
    for (std::size_t i = 1; i < idle.size(); ++i) {
        pollfd p{idle[i].fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << i;  // still open, nothing to read
    }
    EXPECT_TRUE(quiet.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
    // A handshake completes on the newest one.
    ASSERT_TRUE(
        newest.send_raw("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    pollfd p{newest.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char head[12] = {};
    EXPECT_EQ(::recv(newest.fd(), head, sizeof head, 0), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 101");
}

namespace {

struct CountingEvents {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::string last;
    pellax_core::udp::Emitter emitter() {
        return [this](const std::string& name, const json& payload) {
            std::lock_guard lock(mutex);
            last = name + " " + payload.dump();
            count.fetch_add(1);
        };
    }
    std::string last_event() {
        std::lock_guard lock(mutex);
        return last;
    }
};

std::uint16_t free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace

// Bursts of 10,000 datagrams a second for a second; afterwards a command is still carried out within 2 s.
TEST(UdpHostile, BurstsLeaveTheRemoteServingAndBounded) {
    char pattern[] = "/tmp/pellax-udp-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::setenv("ProgramData", pattern, 1);
    CountingEvents events;
    pellax_core::udp::State state;
    const std::uint16_t port = free_udp_port();
    ASSERT_EQ(pellax_core::udp::start_udp(events.emitter(), state, {port, true}), std::nullopt);

    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto send = [&](std::string_view bytes) {
        ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    std::mt19937 rng(11);
    std::string binary(200, '\0');
    for (auto& ch : binary) ch = static_cast<char>(rng());
    const struct {
        const char* name;
        std::string datagram;
    } cases[] = {
        {"oversized", "PLAY01" + std::string(2000, ' ')},
        {"binary", binary},
        {"valid commands for absent cards", "PLAY99"},
    };
    const std::size_t heap_before = heap_in_use();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int batch = 0; batch < 10; ++batch) {
            for (int i = 0; i < 1000; ++i) send(c.datagram);
            std::this_thread::sleep_for(100ms);
        }
        const auto start = std::chrono::steady_clock::now();
        send("STOP77");
        EXPECT_TRUE(eventually(
            [&] { return events.last_event() == R"(udp-command {"action":"stop","player":77})"; }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(sockets_on(port, SOCK_DGRAM), 1u);
        expect_heap_bounded(heap_before);
        std::lock_guard lock(events.mutex);
        events.last.clear();
    }
    ::close(sender);
    ASSERT_EQ(pellax_core::udp::start_udp(events.emitter(), state, {port, false}), std::nullopt);
    fs::remove_all(pattern);
}
