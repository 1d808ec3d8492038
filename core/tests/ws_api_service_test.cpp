// The running server over loopback: start, stop, restart and status; the client limit; frames as a raw peer
// sends them; a client that stops reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "pellax_core/config.hpp"
#include "pellax_core/ws_api_json.hpp"
#include "ws_api_test_support.hpp"

using namespace ws_test;
namespace fs = std::filesystem;

namespace {

// A listening socket held by "another program".
struct PortHolder {
    // Starts at -1, which is no valid descriptor, until the constructor's socket call replaces it.
    int fd = -1;
    // Takes the port on the wildcard address of one family. The IPv6 socket is set to V6ONLY
    // before the bind, so the same port number stays free for IPv4;
    // IPv6PortTakenElsewhereLeavesIPv4Serving depends on that.
    PortHolder(std::uint16_t port, bool ipv6) {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        int rc = -1;
        if (ipv6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // The ASSERT macros return from the enclosing function and so cannot be used in a
        // constructor. A failed bind is therefore recorded as a test failure while the test itself
        // runs on.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    // The port stays taken until the holder leaves its scope, so in these tests it is held to the
    // end of the test body.
    ~PortHolder() { ::close(fd); }
};

// Probes for a listener by binding the IPv4 wildcard address and closing the socket again, so the
// probe itself does not keep the port. SO_REUSEADDR lets the bind pass over finished connections
// in TIME_WAIT, while a socket still listening there makes it fail. A port in use on IPv6 with
// V6ONLY would not be noticed.
bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// GoogleTest builds a new fixture object for each test, so no server, event or settings file
// carries over from one test to the next. The environment variable does outlive a test, but the
// next SetUp overwrites it.
class WsApiService : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pellax-wsapi-XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
        // the settings directory of the machine.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("ProgramData", dir_.c_str(), 1);
    }
    void TearDown() override {
        // With an error_code argument remove_all reports failure instead of throwing, so leftovers
        // in the temporary directory do not fail a test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A registered client (the server answers its requests), over IPv4 or IPv6.
    RawClient client(std::uint16_t port, bool ipv6 = false) {
        // The round trip after the handshake is what makes the client count. The upgrade alone
        // shows that the connection is open, whereas a reply shows that the server is serving it,
        // so a caller may compare client counts right away.
        RawClient c;
        EXPECT_TRUE(c.open(port, ipv6));
        EXPECT_TRUE(c.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
        return c;
    }

    // Asks the server through the given client, so the count includes that client: with two
    // connected the answer is 2. A missing reply gives -1, which matches no expected count, and
    // the comparison then fails without reading an empty optional.
    int active(RawClient& c) {
        const auto reply = c.call({{"method", "get"}, {"path", "/general/_activewebsockets"}});
        return reply ? (*reply)["payload"].get<int>() : -1;
    }

    fs::path dir_;
    Events events_;
    // Declared last and so destroyed first: events_ is still alive while the app, whose servers
    // were given its emitter, goes away.
    ws::AppWsApi app_;
};

}  // namespace

TEST_F(WsApiService, StartStopRestartAndStatus) {
    const auto port = free_port();
    EXPECT_EQ(ws::read_ws_api_status(app_).running, false);
    // The result is an optional error text: nullopt means the server is listening, a value says
    // why it is not.
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    EXPECT_EQ(ws::dump_compact(ws::ws_api_status_to_value(ws::read_ws_api_status(app_))),
              R"({"running":true,"error":""})");
    {
        auto v4 = client(port);
        auto v6 = client(port, true);  // one server, both families
        EXPECT_EQ(active(v4), 2);
    }

    // Another program holds the next port: the start fails with the system's text and nothing runs.
    const auto taken = free_port();
    // Holding the IPv4 side is what makes a start fail. A port taken on IPv6 alone is tolerated,
    // as the next test shows.
    PortHolder holder(taken, false);
    const std::string in_use = std::system_category().message(EADDRINUSE);
    // The server on the first port is still running here. A start replaces it even when the new
    // port then cannot be bound; there is no falling back to the old one.
    EXPECT_EQ(ws::start_ws_api(events_.emitter(), app_, taken, 0.0, "t"), in_use);
    EXPECT_EQ(ws::dump_compact(ws::ws_api_status_to_value(ws::read_ws_api_status(app_))),
              R"({"running":false,"error":")" + in_use + R"("})");
    EXPECT_TRUE(eventually([&] { return can_bind(port); }));  // the old server is gone

    // A later start clears the error; so does a stop.
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    EXPECT_EQ(ws::read_ws_api_status(app_).error, "");
    // Fails on purpose, so that the stop below has an error to clear.
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, taken, 0.0, "t"), in_use);
    ws::stop_ws_api(app_);
    EXPECT_EQ(ws::dump_compact(ws::ws_api_status_to_value(ws::read_ws_api_status(app_))),
              R"({"running":false,"error":""})");
    ws::stop_ws_api(app_);  // stopping when nothing runs is fine
}

TEST_F(WsApiService, IPv6PortTakenElsewhereLeavesIPv4Serving) {
    const auto port = free_port();
    PortHolder v6_holder(port, true);
    // The IPv6 bind cannot succeed here, yet the start reports success and the status holds no
    // error: IPv4 is enough to count as running.
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, ""), std::nullopt);
    EXPECT_EQ(ws::read_ws_api_status(app_).error, "");
    auto c = client(port);
    EXPECT_EQ(active(c), 1);
}

// A restart on the same port binds at once, also while clients are connected, and drops those clients.
TEST_F(WsApiService, RestartOnTheSamePortSucceedsAtOnce) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    // Repeated because each round leaves closed connections behind on the same port. These may
    // linger in TIME_WAIT, where a bind without address reuse could fail in a later round although
    // the first one passed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto a = client(port);
        auto b = client(port, true);
        // There is no stop before this: starting over a running server is the restart under test.
        ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
        EXPECT_TRUE(a.wait_tcp_closed());
        EXPECT_TRUE(b.wait_tcp_closed());
    }
    auto fresh = client(port);
    // A count of 1 shows that none of the clients dropped in the twenty rounds is carried into the
    // last server.
    EXPECT_EQ(active(fresh), 1);
}

TEST_F(WsApiService, SettingsCommandSavesThenRestartsOrStops) {
    LogCapture log;
    const auto port = free_port();
    pellax_core::config::WsApiSettings settings;
    settings.port = port;
    settings.enabled = true;
    settings.token = "first";
    ASSERT_EQ(ws::apply_ws_api_settings(events_.emitter(), app_, settings), std::nullopt);
    // Reads the settings back from the file, so this checks what was saved and not what the
    // running server was given.
    EXPECT_EQ(pellax_core::config::read_ws_api_settings(), settings);
    // The cards go in after the start because a new server begins without any; a restart loses
    // them again, which the empty faders object below relies on.
    ws::apply_snapshot(app_, cards(3));

    auto writer = client(port);
    EXPECT_EQ((*writer.call({{"method", "auth"}, {"token", "first"}}))["success"], true);

    // A new token drops every client; only the new token writes afterwards.
    settings.token = "second";
    ASSERT_EQ(ws::apply_ws_api_settings(events_.emitter(), app_, settings), std::nullopt);
    EXPECT_TRUE(writer.wait_tcp_closed());
    auto again = client(port);
    // 1281 is the error code for a token that does not match. The connection survives it, and the
    // same client authenticates with the right token on the next line.
    EXPECT_EQ((*again.call({{"method", "auth"}, {"token", "first"}}))["error"]["code"], 1281);
    EXPECT_EQ((*again.call({{"method", "auth"}, {"token", "second"}}))["success"], true);
    // The new server starts empty until the next push, and counts its clients from 1.
    EXPECT_EQ((*again.call({{"method", "get"}, {"path", "/audio/mixers/0/faders"}}))["payload"],
              json::object());
    EXPECT_EQ((*again.call({{"method", "get"}, {"path", "/audio/mixers/0/faders/1"}}))["error"]["code"],
              1203);
    const auto set =
        again.call({{"method", "set"}, {"path", "/audio/mixers/0/faders/2/fader"}, {"payload", -6.0}});
    EXPECT_EQ((*set)["success"], true);
    // The set goes through although the new server knows no faders yet: it is passed on as an
    // event, not checked against pushed cards. Fader number 2 in the path becomes player 2, and
    // the level -6.0 becomes volume 50.0.
    const auto seen = events_.take();
    // Exactly one event: neither the auth attempts nor the gets of either client emit anything.
    // The check is fatal because the next line reads element 0.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(ws::dump_compact(seen[0].second), R"({"key":"volume","player":2,"value":50.0})");
    bool first_client_of_new_server = false;
    for (const auto& line : log.lines()) {
        if (line == "ws control api: auth accepted from client 1") first_client_of_new_server = true;
    }
    EXPECT_TRUE(first_client_of_new_server);

    // An unreadable settings file blocks the save; the running server keeps its settings.
    { std::ofstream(fs::path(dir_) / "Tessaverde" / "Vannodore" / "Pellax" / "settings.json") << "{broken"; }
    settings.token = "third";
    const auto refused = ws::apply_ws_api_settings(events_.emitter(), app_, settings);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("not valid JSON"), std::string::npos) << *refused;
    EXPECT_EQ(ws::read_ws_api_status(app_).running, true);
    // The client from before the refused save is still connected, so the server was not restarted:
    // the save comes first, and its failure ends the command before the server is touched.
    EXPECT_EQ(active(again), 1);
    // With the broken file in place the next save would be refused as well, and the port conflict
    // below would not be reached.
    fs::remove(fs::path(dir_) / "Tessaverde" / "Vannodore" / "Pellax" / "settings.json");

    // A port another program holds: saved, rejected with the port, nothing runs, status keeps the bare text.
    const auto taken = free_port();
    PortHolder holder(taken, false);
    settings.port = taken;
    const std::string in_use = std::system_category().message(EADDRINUSE);
    EXPECT_EQ(ws::apply_ws_api_settings(events_.emitter(), app_, settings),
              "WebSocket API port " + std::to_string(taken) + ": " + in_use);
    EXPECT_EQ(pellax_core::config::read_ws_api_settings().port, taken);
    // This client was on the old port. The failed move to the taken port has ended the old server
    // too.
    EXPECT_TRUE(again.wait_tcp_closed());
    EXPECT_EQ(ws::dump_compact(ws::ws_api_status_to_value(ws::read_ws_api_status(app_))),
              R"({"running":false,"error":")" + in_use + R"("})");

    // Disabled: saved, stopped, the port free again, the error cleared.
    settings.port = port;
    settings.enabled = false;
    ASSERT_EQ(ws::apply_ws_api_settings(events_.emitter(), app_, settings), std::nullopt);
    EXPECT_EQ(ws::dump_compact(ws::ws_api_status_to_value(ws::read_ws_api_status(app_))),
              R"({"running":false,"error":""})");
    EXPECT_TRUE(can_bind(port));
    EXPECT_FALSE(pellax_core::config::read_ws_api_settings().enabled);
}

// Ten clients over both families fill the table; an eleventh sees the handshake, then a close frame without
// a status code. Bare TCP connections that never handshake take no place.
TEST_F(WsApiService, TenClientsAndAnEleventh) {
    LogCapture log;
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    // These stay at the bare TCP stage for the whole test. If they took places, the table would be
    // full after seven registered clients and the count of 10 below would fail.
    std::vector<RawClient> idle(3);
    for (auto& c : idle) ASSERT_TRUE(c.connect(port));
    std::vector<RawClient> registered;
    // Even indexes use IPv4 and odd ones IPv6, five of each. Every client waits for its first
    // reply before the next connects, so ids follow the order here: index 0 has id 1, index 9 has
    // id 10.
    for (int i = 0; i < 10; ++i) registered.push_back(client(port, i % 2 == 1));
    EXPECT_EQ(active(registered[0]), 10);

    // Tried over both families, since the limit covers the server as a whole and not each
    // listening socket.
    for (const bool ipv6 : {false, true}) {
        RawClient eleventh;
        ASSERT_TRUE(eleventh.open(port, ipv6));
        const auto frame = eleventh.recv_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, CLOSE);
        EXPECT_EQ(frame->payload, "");
        // Answers the server's close frame, which completes the closing handshake, so the server
        // can end the TCP connection.
        eleventh.send_frame(CLOSE, "");
        EXPECT_TRUE(eleventh.wait_tcp_closed());
        eleventh.close_socket();
    }
    EXPECT_EQ(active(registered[9]), 10);

    // One leaves with status 1000: it gets 1000 back, its place is free, and the next client takes id 11.
    ASSERT_TRUE(registered[4].send_frame(CLOSE, std::string("\x03\xe8", 2)));
    // The two bytes sent are the status in network byte order: 0x03e8 is 3 * 256 + 232 = 1000.
    const auto echo = registered[4].recv_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, CLOSE);
    EXPECT_EQ(close_code(*echo), 1000);
    EXPECT_TRUE(registered[4].wait_tcp_closed());
    registered[4].close_socket();
    // Polled, because the count is read over another connection and may be answered before the
    // departure is dealt with.
    EXPECT_TRUE(eventually([&] { return active(registered[0]) == 9; }));
    auto newcomer = client(port, true);
    // The log line of an accepted auth is where this test can read the id, so the newcomer has to
    // authenticate.
    EXPECT_EQ((*newcomer.call({{"method", "auth"}, {"token", "t"}}))["success"], true);
    // Id 11 shows two rules at once: the two clients turned away above used up no id, and the id
    // of the client that left is not given out again.
    bool id11 = false;
    for (const auto& line : log.lines())
        id11 = id11 || line == "ws control api: auth accepted from client 11";
    EXPECT_TRUE(id11);
    EXPECT_EQ(active(newcomer), 10);
}

namespace {

// With "pong", a pong frame carrying the row's payload has to come first; after that the
// connection must answer the get just as for "reply".
enum class Outcome { reply, pong, left };

}  // namespace

// Frames as a raw peer writes them. "reply": a get sent afterwards is answered (the connection lives);
// "left": the server ends the connection and frees its place.
TEST_F(WsApiService, RawFrames) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    const std::string get = R"({"method":"get","path":"/general/_api_version","msgID":"probe"})";
    std::string big_request = R"({"method":"get","path":"/general/_api_version","msgID":")";
    // The filler makes the size exact: the prefix, MAX_MESSAGE_BYTES minus the prefix minus 2
    // filler bytes, and the two closing characters add up to MAX_MESSAGE_BYTES. One more space is
    // still valid JSON, so the row over the limit can be refused for its size alone.
    big_request += std::string(ws::MAX_MESSAGE_BYTES - big_request.size() - 2, 'x') + "\"}";
    // The fixed seed gives the same garbage in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(64, '\0');
    for (auto& c : garbage) c = static_cast<char>(rng());
    garbage[0] = static_cast<char>(0x8F);  // FIN and a reserved opcode, whatever follows
    // The arguments after the payload are the FIN flag, the mask flag and the reserved bits.
    // Default arguments do not carry over to a function pointer, so each row passes all five.
    const auto frame = RawClient::encode;
    const struct {
        const char* name;
        std::string bytes;
        Outcome outcome;
        std::string pong = {};
    } rows[] = {
        {"ping with three octets", frame(PING, "abc", true, true, 0), Outcome::pong, "abc"},
        {"text in three fragments, a ping between",
         frame(TEXT, get.substr(0, 10), false, true, 0) + frame(PING, "p1", true, true, 0) +
             frame(CONT, get.substr(10, 20), false, true, 0) + frame(CONT, get.substr(30), true, true, 0),
         Outcome::pong, "p1"},
        {"binary message", frame(BINARY, "\x01\x02", true, true, 0), Outcome::reply},
        {"unsolicited pong", frame(PONG, "x", true, true, 0), Outcome::reply},
        {"text that is not JSON", frame(TEXT, "hello", true, true, 0), Outcome::reply},
        {"message of exactly the limit", frame(TEXT, big_request, true, true, 0), Outcome::reply},
        {"message over the limit", frame(TEXT, big_request + " ", true, true, 0), Outcome::left},
        {"fragments adding up to over the limit",
         frame(TEXT, big_request.substr(0, 600000), false, true, 0) +
             frame(CONT, big_request.substr(600000) + "  ", true, true, 0),
         Outcome::left},
        {"unmasked text", frame(TEXT, get, true, false, 0), Outcome::left},
        {"reserved opcode", frame(0x3, "x", true, true, 0), Outcome::left},
        {"reserved bit", frame(TEXT, get, true, true, 0x4), Outcome::left},
        {"invalid UTF-8", frame(TEXT, "{\"a\":\"\xff\"}", true, true, 0), Outcome::left},
        {"invalid UTF-8 split across fragments",
         frame(TEXT, "\"\xe2\x82", false, true, 0) + frame(CONT, "\x28\"", true, true, 0), Outcome::left},
        {"continuation without a start", frame(CONT, "x", true, true, 0), Outcome::left},
        {"fragmented ping", frame(PING, "x", false, true, 0), Outcome::left},
        {"ping over 125 octets", frame(PING, std::string(126, 'p'), true, true, 0), Outcome::left},
        {"garbage", garbage, Outcome::left},
    };
    // Stays connected through all rows and reads the counts: 2 while a row's client is there, 1
    // once it is gone. It also shows that bad frames on one connection leave the others working.
    auto observer = client(port);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = client(port);
        // Settles the count first; otherwise a later wait for 1 could be met before this row's
        // client had been counted.
        ASSERT_TRUE(eventually([&] { return active(observer) == 2; }));
        ASSERT_TRUE(c.send_raw(row.bytes));
        if (row.outcome == Outcome::left) {
            EXPECT_TRUE(c.wait_tcp_closed());
            c.close_socket();
            EXPECT_TRUE(eventually([&] { return active(observer) == 1; }));
            continue;
        }
        if (row.outcome == Outcome::pong) {
            // In the fragmented row the pong arrives ahead of the text reply, as a control frame
            // between fragments is answered without waiting for the message to be complete.
            const auto pong = c.recv_frame();
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->opcode, PONG);
            EXPECT_EQ(pong->payload, row.pong);
        }
        // Wrapping one side in std::string compares the characters; two plain char pointers would
        // compare addresses. This row's own message gets a reply, which must be read here so that
        // the probe below does not take it for its own.
        if (row.name == std::string("text in three fragments, a ping between")) {
            EXPECT_EQ(c.recv_text(), R"({"method":"get","msgID":"probe","path":"/general/_api_version",)"
                                     R"("payload":"1.0.0","success":true})");
        }
        if (row.name == std::string("message of exactly the limit")) {
            // Only the success flag is checked, as the reply repeats the huge msgID. Reading it
            // also clears the way for the probe.
            const auto reply = c.recv_text();
            ASSERT_TRUE(reply);
            EXPECT_EQ(json::parse(*reply)["success"], true);
        }
        // The next reply is the probe's: nothing was answered in between.
        ASSERT_TRUE(c.send_text(get));
        EXPECT_EQ(c.recv_text(), R"({"method":"get","msgID":"probe","path":"/general/_api_version",)"
                                 R"("payload":"1.0.0","success":true})");
        c.close_socket();  // gone without a close frame: the place is freed all the same
        EXPECT_TRUE(eventually([&] { return active(observer) == 1; }));
    }
}

namespace {

// Gives an empty string when times is zero or negative.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

}  // namespace

// A client's place is free the moment its close frame arrives, also while a long reply to it is still being
// written: a surface reconnecting at once to a full server gets in.
TEST_F(WsApiService, CloseFreesThePlaceAtOnce) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    auto snapshot = cards(99);
    // The long text makes one reply for the whole faders object large, so twenty of them take the
    // server a while to write and the close arrives in the middle.
    for (auto& p : snapshot.players) p.take = ws::PushTake{std::string(1000, 'l'), "artist", 0, 600000};
    ws::apply_snapshot(app_, snapshot);
    const std::string close_1000 = RawClient::encode(CLOSE, std::string("\x03\xe8", 2));
    const std::string long_reply = RawClient::encode(TEXT, R"({"method":"get","path":"/audio/mixers/0/faders"})");
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"close alone", close_1000},
        {"close while long replies are written", repeat(long_reply, 20) + close_1000},
    };
    std::vector<RawClient> others;
    // Nine clients that stay, plus the leaving one, fill all ten places, so a newcomer gets in
    // only if the leaving client's place has been given up.
    for (int i = 0; i < 9; ++i) others.push_back(client(port));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient leaving = client(port);
        ASSERT_EQ(active(others[0]), 10);
        // Requests and close go out in one piece, so the close reaches the server right behind the
        // requests without waiting for any reply to be read.
        ASSERT_TRUE(leaving.send_raw(row.bytes));
        std::this_thread::sleep_for(50ms);  // the server reads the close with replies still going out
        std::optional<Frame> frame;
        // Skips the replies that come before the close frame. If the connection ends without one,
        // recv_frame returns nothing and the check below fails.
        while ((frame = leaving.recv_frame()) && frame->opcode != CLOSE) {
        }
        ASSERT_TRUE(frame);
        EXPECT_EQ(close_code(*frame), 1000);
        // The leaving client has not closed its end yet.
        RawClient next;
        ASSERT_TRUE(next.open(port));
        // The handshake succeeds on a full server too, followed by a close frame, so open alone
        // proves nothing. An answered request shows that this client got a place.
        EXPECT_TRUE(next.call({{"method", "get"}, {"path", "/general/_api_version"}}).has_value());
        next.close_socket();
        EXPECT_TRUE(leaving.wait_tcp_closed());
        // Back to the nine that stay, so the next row starts from the same count.
        EXPECT_TRUE(eventually([&] { return active(others[0]) == 9; }));
    }
}

// A request the WebSocket layer refuses gets no answer at all; an accepted one names no library or version.
TEST_F(WsApiService, RefusedHandshakeGetsNoAnswer) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    // An acceptable request is the GET line, then host, upgrade, key and version, then an empty
    // line. Most rows leave out or change one of these, so each refusal has one cause.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string host = "Host: x\r\n";
    const struct {
        const char* name;
        std::string request;
    } rows[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST", "POST / HTTP/1.1\r\n" + host + upgrade + key + version + "\r\n"},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n" + host + upgrade + key + version + "\r\n"},
        {"no Host", "GET / HTTP/1.1\r\n" + upgrade + key + version + "\r\n"},
        {"no key", "GET / HTTP/1.1\r\n" + host + upgrade + version + "\r\n"},
        {"key too long", "GET / HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Key: " + std::string(40, 'k') +
                             "\r\n" + version + "\r\n"},
        {"no version", "GET / HTTP/1.1\r\n" + host + upgrade + key + "\r\n"},
        {"version 8", "GET / HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n"},
        {"version 8, expecting 100-continue",
         "GET / HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\nExpect: 100-continue\r\n\r\n"},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"},
    };
    // The row with Expect: 100-continue guards against an interim "100 Continue", which an HTTP
    // layer may send before the WebSocket version is looked at. That would be an answer too.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send_raw(row.request));
        std::string answer;
        bool closed = false;
        // Collects whatever arrives until the server closes or the time is up. The poll waits at
        // most 100 ms, so the deadline is checked again even when nothing comes.
        for (const auto deadline = std::chrono::steady_clock::now() + patience();
             !closed && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{c.fd(), POLLIN, 100};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value is typically a reset, which can follow
            // when a server closes with input unread. Both count as closed.
            if (n <= 0) closed = true;
            if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
        }
        // Checked apart from the empty answer: a server that stayed silent but kept the connection
        // open would pass the other check.
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer, "");
    }

    RawClient good;
    ASSERT_TRUE(good.open(port));
    // The line breaks on both sides pin the whole header line, so a longer value that merely
    // starts with Pellax would not match.
    EXPECT_NE(good.head().find("\r\nServer: Pellax\r\n"), std::string::npos) << good.head();
    EXPECT_EQ(good.head().find("Beast"), std::string::npos) << good.head();
    // Leaving out the first letter catches both "Boost" and "boost".
    EXPECT_EQ(good.head().find("oost"), std::string::npos) << good.head();
}

TEST_F(WsApiService, BurstOfRequestsIsAnsweredInOrder) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    auto c = client(port);
    std::string burst;
    for (int i = 1; i <= 500; ++i) {
        burst += RawClient::encode(
            TEXT, R"({"method":"get","path":"/general/_maxwebsockets","msgID":)" + std::to_string(i) + "}");
    }
    // All 500 requests are written before the first reply is read, so the server has to queue them
    // or their replies without losing or swapping any.
    ASSERT_TRUE(c.send_raw(burst));
    for (int i = 1; i <= 500; ++i) {
        const auto reply = c.recv_text();
        ASSERT_TRUE(reply) << i;
        // The msgID was sent as a number and has to come back as a number; the string "1" would
        // not equal 1.
        ASSERT_EQ(json::parse(*reply)["msgID"], i);
    }
}

// A subscribed client that stops reading (and keeps sending requests) is disconnected once its queue passes
// the bound, instead of growing the program's memory.
TEST_F(WsApiService, ClientThatStopsReadingIsDroppedAtTheBound) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    auto snapshot = cards(99);
    for (auto& p : snapshot.players) p.take = ws::PushTake{std::string(1000, 'l'), "artist", 0, 600000};
    ws::apply_snapshot(app_, snapshot);
    auto observer = client(port);

    RawClient stalled;
    // A small receive buffer fills after little data, so the server's writes to this client stall
    // early and its queue starts to grow.
    const int small = 4096;
    ASSERT_TRUE(stalled.open(port));
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Waiting for the reply makes sure the subscription is in place before the flood, so the later
    // pushes are queued for this client.
    ASSERT_TRUE(stalled.call({{"method", "subscribe"}, {"path", "/audio/mixers/0/faders"}}).has_value());
    // Requests for the whole faders object (~120 KB each) without reading a reply, until the server stops
    // reading them.
    const std::string flood = RawClient::encode(TEXT, R"({"method":"get","path":"/audio/mixers/0/faders"})");
    // MSG_DONTWAIT makes send fail once the socket buffers are full, which ends the loop instead
    // of blocking the test. MSG_NOSIGNAL turns a connection already closed into an error rather
    // than a SIGPIPE.
    for (int i = 0; i < 2000; ++i) {
        if (::send(stalled.fd(), flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    }
    // Still two clients: the flood of requests alone does not get the client dropped. The pushes
    // that follow have to carry the queue past the bound.
    ASSERT_EQ(active(observer), 2);
    bool dropped = false;
    for (std::uint64_t push = 1; push <= 2000 && !dropped; ++push) {
        // A new elapsed time in each round, 250, 500, 750 and so on, makes every push differ from
        // the last, so there is a change to send to the subscriber. The arrow relies on take
        // having been set for all players above.
        for (auto& p : snapshot.players) p.take->elapsedMs = push * 250;
        ws::apply_snapshot(app_, snapshot);
        // The count costs a round trip, so it is read on every 20th push only; the loop may run up
        // to 19 pushes past the drop.
        if (push % 20 == 0) dropped = active(observer) == 1;
    }
    // Covers a drop that comes too late for the last count in the loop.
    EXPECT_TRUE(dropped || eventually([&] { return active(observer) == 1; }));
    EXPECT_TRUE(stalled.wait_tcp_closed(patience(30s)));
}

TEST_F(WsApiService, StopClosesIdleClientsAndANewServerServesThem) {
    const auto port = free_port();
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 0.0, "t"), std::nullopt);
    auto idle = client(port);
    ws::stop_ws_api(app_);
    EXPECT_TRUE(idle.wait_tcp_closed());
    // Checked without polling: the port has been released by the time the stop has returned and
    // the client has seen its connection end.
    EXPECT_TRUE(can_bind(port));
    ASSERT_EQ(ws::start_ws_api(events_.emitter(), app_, port, 10.0, "t"), std::nullopt);
    auto back = client(port);
    EXPECT_EQ(active(back), 1);
}

// The emitter is the page's; one that throws must not cost the surface its reply or connection.
TEST_F(WsApiService, FailingEmitterIsIgnored) {
    const auto port = free_port();
    // Stands in for an Emitter whose receiver is gone: any event passed to it ends in an
    // exception.
    const ws::Emitter throwing = [](const std::string&, const json&) {
        throw std::runtime_error("page gone");
    };
    ASSERT_EQ(ws::start_ws_api(throwing, app_, port, 0.0, "t"), std::nullopt);
    auto c = client(port);
    // Writing needs an authenticated client. The reply is not checked here, as the set below could
    // not succeed without it.
    c.call({{"method", "auth"}, {"token", "t"}});
    // The set is what calls the emitter. Its success means that the request was accepted, not that
    // the event was delivered.
    const auto reply =
        c.call({{"method", "set"}, {"path", "/audio/mixers/0/faders/1/on"}, {"payload", true}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["success"], true);
    EXPECT_EQ(active(c), 1);
}
