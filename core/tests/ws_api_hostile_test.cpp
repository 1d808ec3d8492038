// Hostile peers against both remote-control servers, over loopback. After each case a working surface is
// still served within its normal time, and the server's descriptors and heap stay bounded.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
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

// The descriptors this process has open.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (...) {
        }
    }
    return fds;
}

// Sockets of this process whose local port is `port` and that are not listening: the server's side of its
// connections (or, for UDP, the remote's socket).
std::size_t sockets_on(std::uint16_t port, int type) {
    std::size_t n = 0;
    for (const int fd : open_descriptors()) {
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

// The server's side of the connection whose client end is `client_fd`, or -1.
int server_side_of(int client_fd) {
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &mine_len);
    for (const int fd : open_descriptors()) {
        if (fd == client_fd) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (len == mine_len && std::memcmp(&peer, &mine, len) == 0) return fd;
    }
    return -1;
}

// The client end disappears without a word, as when a surface loses power or its cable: no FIN, no RST, and
// later segments find no socket. It waits until the server has nothing unacknowledged, so no retransmission
// reveals the loss: only a probe can. False when the system does not allow it (it takes CAP_NET_ADMIN).
bool vanish(RawClient& c) {
    const int server_fd = server_side_of(c.fd());
    EXPECT_GE(server_fd, 0);
    EXPECT_TRUE(eventually([&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(server_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked == 0;
    }));
    const int on = 1;
    if (::setsockopt(c.fd(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return false;
    c.close_socket();
    return true;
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
        const auto reply = c.recv_text(patience(2s));
        return reply && std::chrono::steady_clock::now() - start < patience(2s);
    }

    RawClient registered(bool ipv6 = false, const char* from = nullptr) {
        RawClient c;
        EXPECT_TRUE(c.open(port_, ipv6, from));
        EXPECT_TRUE(c.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
        return c;
    }

    int active(RawClient& c) {
        const auto reply = c.call({{"method", "get"}, {"path", "/general/_activewebsockets"}});
        return reply ? (*reply)["payload"].get<int>() : -1;
    }

    // Short keepalive probes, so a vanished peer is found within seconds.
    ws::ConnectionLimits limits_{1s, 16, 8, 1s, 1s, 1};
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
        std::chrono::milliseconds ends_within = patience(15s);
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
        // A byte every half deadline never leaves a peer idle for a whole one: only a deadline on the whole
        // opening stage ends these, and it must do so while they still trickle.
        {"handshakes trickled a byte every half deadline",
         [&] {
             Attack a;
             for (std::size_t i = 0; i < limits_.max_unregistered_per_peer; ++i) {
                 RawClient c;
                 if (c.connect(port_, false, "127.0.0.3")) a.peers.push_back(std::move(c));
             }
             std::vector<int> fds;
             for (auto& p : a.peers) fds.push_back(p.fd());
             const auto half = limits_.opening_deadline / 2;
             a.feeder = std::jthread([fds, &handshake, half](std::stop_token stop) {
                 for (std::size_t at = 0; at < handshake.size() && !stop.stop_requested(); ++at) {
                     for (const int fd : fds) send_some(fd, handshake.substr(at, 1));
                     for (auto t = 0ms; t < half && !stop.stop_requested(); t += 10ms)
                         std::this_thread::sleep_for(10ms);
                 }
             });
             return a;
         },
         true, pellax_testing::scaled(3 * limits_.opening_deadline)},
        {"peers that vanished without a word",
         [&] {
             Attack a;
             std::vector<RawClient> gone;
             for (std::size_t i = 0; i + 1 < ws::MAX_CLIENTS; ++i) gone.push_back(registered());
             for (auto& c : gone) {
                 if (!vanish(c)) ADD_FAILURE() << "making a peer vanish takes CAP_NET_ADMIN";
             }
             return a;
         },
         true},
        {"handshakes from pages on the internet",
         [&] {
             Attack a;
             for (const char* origin : {"https://evil.example", "http://8.8.8.8", "null"}) {
                 for (int i = 0; i < 5; ++i) {
                     RawClient c;
                     EXPECT_TRUE(c.connect(port_));
                     EXPECT_FALSE(c.handshake(RawClient::request(origin))) << origin;
                     EXPECT_TRUE(c.head().starts_with("HTTP/1.1 403")) << origin << ": " << c.head();
                     a.peers.push_back(std::move(c));
                 }
             }
             RawClient c = registered();
             EXPECT_EQ(active(c), 1);  // none of them registered
             return a;
         },
         true},
        // More connections than the server keeps unregistered in all, all from one address, while a surface
        // of another address is half-way through its opening request: it still completes it.
        {"a flood from one address while a surface of another opens",
         [&] {
             Attack a;
             RawClient opening;
             const std::string request = RawClient::request();
             EXPECT_TRUE(opening.connect(port_, false, "127.0.0.2"));
             EXPECT_TRUE(opening.send_raw(request.substr(0, 20)));
             for (std::size_t i = 0; i < 3 * limits_.max_unregistered; ++i) {
                 RawClient c;
                 if (c.connect(port_)) a.peers.push_back(std::move(c));
             }
             EXPECT_TRUE(opening.handshake(request.substr(20)));
             EXPECT_TRUE(opening.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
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
                EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 0; }, c.ends_within))
                    << sockets_on(port_, SOCK_STREAM) << " server sockets left";
            }
            EXPECT_TRUE(surface_served());
            attack.feeder = {};  // stops and joins it
        }
        EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 0; }, patience(15s)))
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
    EXPECT_TRUE(silent.wait_tcp_closed(patience(15s)));
    EXPECT_TRUE(half.wait_tcp_closed(patience(15s)));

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
    EXPECT_TRUE(idle[0].wait_tcp_closed(patience(15s)));  // long before the deadline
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

// Every accepted connection probes a silent peer: first after 30 s, then every 10 s, given up after 3.
TEST_F(WsApiHostile, AcceptedConnectionsHaveKeepalive) {
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port_, 0.0, "t"), std::nullopt);
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        // Opened, not just connected: the server's side exists from the accept on, its options only once
        // the server has taken it up, which the answered handshake proves.
        RawClient c;
        ASSERT_TRUE(c.open(port_, ipv6));
        const int fd = server_side_of(c.fd());
        ASSERT_GE(fd, 0);
        const struct {
            int level;
            int option;
            int value;
        } expected[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                        {IPPROTO_TCP, TCP_KEEPIDLE, 30},
                        {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                        {IPPROTO_TCP, TCP_KEEPCNT, 3}};
        for (const auto& e : expected) {
            int value = -1;
            socklen_t len = sizeof value;
            ASSERT_EQ(::getsockopt(fd, e.level, e.option, &value, &len), 0);
            EXPECT_EQ(value, e.value) << "option " << e.option;
        }
    }
}

// A surface that vanished gives its place up once the probes go unanswered; a live one that never speaks
// answers them (its kernel does) and keeps its place.
TEST_F(WsApiHostile, VanishedPeerGivesItsPlaceUpASilentOneKeepsIt) {
    RawClient silent = registered();
    RawClient gone = registered();
    ASSERT_TRUE(vanish(gone)) << "making a peer vanish takes CAP_NET_ADMIN";
    EXPECT_TRUE(eventually([&] { return sockets_on(port_, SOCK_STREAM) == 1; }, patience(15s)));
    std::this_thread::sleep_for(limits_.keepalive_idle + 2 * limits_.keepalive_interval);
    EXPECT_EQ(sockets_on(port_, SOCK_STREAM), 1u);
    EXPECT_EQ(active(silent), 1);
}

// After a refused "auth", the next "auth" from that address, on any of its connections, is answered only a
// second after the refusal. Other requests and other addresses are not held back, and a connection's
// requests keep their order.
TEST_F(WsApiHostile, RefusedAuthHoldsBackTheNextFromThatAddress) {
    const std::string guess = json{{"method", "auth"}, {"token", "guess"}}.dump();
    const json version = {{"method", "get"}, {"path", "/general/_api_version"}};
    RawClient a = registered();
    RawClient b = registered();
    RawClient other = registered(false, "127.0.0.2");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.send_text(guess));
    EXPECT_NE(a.recv_text().value_or("").find(R"("code":1281)"), std::string::npos);

    ASSERT_TRUE(b.send_text(guess));
    EXPECT_EQ((*other.call(json::parse(guess)))["success"], false);
    EXPECT_TRUE(a.call(version).has_value());
    pollfd p{b.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the second guess was answered at once";
    EXPECT_NE(b.recv_text().value_or("").find(R"("code":1281)"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - start, ws::AUTH_RETRY_PAUSE);

    // The right token, sent at once after that second refusal, waits its second too; the request behind it
    // waits with it.
    ASSERT_TRUE(a.send_text(json{{"method", "auth"}, {"token", "t"}, {"msgID", 1}}.dump()));
    ASSERT_TRUE(a.send_text(json{{"method", "get"}, {"path", "/general/_api_version"}, {"msgID", 2}}.dump()));
    const auto accepted = json::parse(a.recv_text().value_or("null"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * ws::AUTH_RETRY_PAUSE);
    EXPECT_EQ(accepted, json::parse(R"({"method":"auth","msgID":1,"success":true})"));
    EXPECT_EQ(json::parse(a.recv_text().value_or("null"))["msgID"], 2);
    const auto write =
        a.call({{"method", "set"}, {"path", "/audio/mixers/0/faders/1/on"}, {"payload", true}});
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ((*write)["success"], true);
}

// Thirty surfaces over both families open at the same moment: exactly ten register, the rest see their
// handshake answered and then a close frame. (No address opens more at once than the server lets one
// address keep opening.)
TEST_F(WsApiHostile, ThirtyAtOnceRegisterExactlyTen) {
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port_, 0.0, "t"), std::nullopt);
    constexpr std::size_t N = 30;
    constexpr std::size_t OVER_IPV6 = ws::MAX_UNREGISTERED_PER_PEER;  // all from ::1
    const char* const v4_sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<RawClient> clients(N);
    std::vector<char> opened(N, 0);
    {
        std::barrier together(static_cast<std::ptrdiff_t>(N));
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < N; ++i) {
            threads.emplace_back([&, i] {
                together.arrive_and_wait();
                const bool ipv6 = i < OVER_IPV6;
                const char* from = ipv6 ? nullptr : v4_sources[i % std::size(v4_sources)];
                opened[i] = clients[i].open(port_, ipv6, from);
            });
        }
    }
    EXPECT_EQ(std::count(opened.begin(), opened.end(), 1), static_cast<std::ptrdiff_t>(N));
    std::size_t served = 0;
    std::size_t turned_away = 0;
    for (auto& c : clients) {
        if (const auto reply = c.call({{"method", "get"}, {"path", "/general/_activewebsockets"}})) {
            ++served;
            EXPECT_EQ((*reply)["payload"], ws::MAX_CLIENTS);
        } else {
            ++turned_away;
            EXPECT_TRUE(c.wait_tcp_closed());
        }
    }
    EXPECT_EQ(served, ws::MAX_CLIENTS);
    EXPECT_EQ(turned_away, N - ws::MAX_CLIENTS);
}

// Surfaces send no Origin; a page may connect when it was served inside the studio.
TEST(WsApiOrigin, OnlyPagesServedInsideTheStudioMayConnect) {
    const struct {
        const char* origin;
        bool allowed;
    } rows[] = {
        // loopback, private and link-local addresses, local names
        {"http://localhost", true},
        {"HTTP://LocalHost:5173", true},
        {"https://127.0.0.1", true},
        {"http://127.255.0.9:3000", true},
        {"http://10.1.2.3", true},
        {"http://172.16.0.1", true},
        {"http://172.31.255.255", true},
        {"http://192.168.1.20:8080", true},
        {"http://169.254.10.1", true},
        {"http://[::1]", true},
        {"http://[::1]:8080", true},
        {"http://[fc00::1]", true},
        {"http://[fd12:3456::1]", true},
        {"http://[fe80::1]", true},
        {"http://[febf::1]", true},
        {"http://[::ffff:192.168.0.1]", true},
        {"http://studio-panel.local", true},
        {"http://Panel.LOCAL:80", true},
        {"http://mixer", true},
        {"http://mixer_2:9000", true},
        // the internet
        {"https://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://panel.local.evil.example", false},
        {"http://8.8.8.8", false},
        {"http://172.15.255.255", false},
        {"http://172.32.0.1", false},
        {"http://192.169.0.1", false},
        {"http://100.64.0.1", false},
        {"http://0.0.0.0", false},
        {"http://[2001:db8::1]", false},
        {"http://[fec0::1]", false},
        {"http://[::ffff:8.8.8.8]", false},
        {"http://[::]", false},
        // a sandboxed frame or a local file
        {"null", false},
        // malformed
        {"", false},
        {"localhost", false},
        {"http:/localhost", false},
        {"://localhost", false},
        {"1http://localhost", false},
        {"http://", false},
        {"http://:80", false},
        {"http://localhost:", false},
        {"http://localhost:65536", false},
        {"http://localhost:8a", false},
        {"http://localhost/", false},
        {"http://user@localhost", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[::1]:", false},
        {"http://[fe80::1%25eth0]", false},
        {"http://127.1", false},
        {"http://0x7f.0.0.1", false},
        {"http://2130706433", false},
        {"http://127.0.0.1.", false},
        {"http://.local", false},
        {"http://a..local", false},
        {"http://local host", false},
        {"http://localhost http://evil.example", false},
        {"http://m\xC3\xA9lange", false},
    };
    for (const auto& row : rows) EXPECT_EQ(ws::origin_allowed(row.origin), row.allowed) << row.origin;
}

// The same rule on a real handshake: an allowed page or no Origin opens, a refused one gets "403" and
// nothing more, and never takes a place.
TEST_F(WsApiHostile, OriginDecidesTheHandshake) {
    const struct {
        std::string origin;
        bool opens;
    } rows[] = {{"", true},
                {"http://localhost:5173", true},
                {"http://[::1]:8080", true},
                {"http://studio-panel.local", true},
                {"https://evil.example", false},
                {"null", false}};
    std::vector<RawClient> open;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin);
        RawClient c;
        ASSERT_TRUE(c.connect(port_));
        EXPECT_EQ(c.handshake(RawClient::request(row.origin)), row.opens);
        if (row.opens) {
            open.push_back(std::move(c));
        } else {
            EXPECT_TRUE(c.head().starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.head();
            EXPECT_TRUE(c.wait_tcp_closed());
        }
    }
    // Two Origin fields are no origin at all.
    RawClient twice;
    ASSERT_TRUE(twice.connect(port_));
    std::string request = RawClient::request("http://localhost");
    request.insert(request.find("Origin:"), "Origin: http://localhost\r\n");
    EXPECT_FALSE(twice.handshake(request));
    EXPECT_EQ(active(open.front()), static_cast<int>(open.size()));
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
        EXPECT_TRUE(
            eventually([&] { return events.last_event() == R"(udp-command {"action":"stop","player":77})"; },
                       patience(2s)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, patience(2s));
        EXPECT_EQ(sockets_on(port, SOCK_DGRAM), 1u);
        expect_heap_bounded(heap_before);
        std::lock_guard lock(events.mutex);
        events.last.clear();
    }
    ::close(sender);
    ASSERT_EQ(pellax_core::udp::start_udp(events.emitter(), state, {port, false}), std::nullopt);
    fs::remove_all(pattern);
}
