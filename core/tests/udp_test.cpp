#include "pellax_core/udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pellax_core/log.hpp"
#include "pellax_testing/time_scale.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellax_core;
using namespace pellax_core::udp;

namespace {

constexpr auto EVENT_WAIT = std::chrono::seconds(10);

TEST(UdpDatagram, Grammar) {
    struct Case {
        std::string text;
        std::optional<UdpCommand> expected;
    };
    const auto play = [](std::uint32_t n) { return UdpCommand{"play", n}; };
    const auto stop = [](std::uint32_t n) { return UdpCommand{"stop", n}; };
    const Case cases[] = {
        {"PLAY01", play(1)},
        {"play1", play(1)},
        {"PLAY0000001", play(1)},
        {" Stop99\r\n", stop(99)},
        {"pLaY42", play(42)},
        {"PLAY00000000000000000001", play(1)},
        {"\t\v\f PLAY5 \n", play(5)},
        {"\u00A0\u3000\u2003play5\u0085\u2029\u202F", play(5)},  // Unicode white space at both ends
        {"PLAY0", std::nullopt},
        {"PLAY100", std::nullopt},
        {"PLAY", std::nullopt},
        {"PLAY 1", std::nullopt},
        {"PLAY+1", std::nullopt},
        {"PLAY-1", std::nullopt},
        {"PLAY1.0", std::nullopt},
        {"PAUSE1", std::nullopt},
        {"PLAY1x", std::nullopt},
        {"PLAY4294967296", std::nullopt},
        {"PLAY4294967297", std::nullopt},            // would wrap to 1 in 32 bits
        {"PLAY18446744073709551617", std::nullopt},  // would wrap to 1 in 64 bits
        {"PLAY\u200B1", std::nullopt},               // zero-width space is not white space
        {"\uFEFFPLAY1", std::nullopt},               // nor is a byte-order mark
        {"PLAY\u00851", std::nullopt},               // white space inside stays
        {"PLAY\uFF11", std::nullopt},                // full-width digit
        {"PLAYS1", std::nullopt},
        {"STO1", std::nullopt},
        {"", std::nullopt},
        {" \r\n\t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_datagram(c.text), c.expected);
    }
}

// Collects the warnings of one logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines(spdlog::level::level_enum level) {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, text] : lines_)
            if (l == level) out.push_back(text);
        return out;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;  // guarded by base_sink's mutex_
};

class Events {
  public:
    Emitter emitter() {
        return [this](const std::string& name, const json& payload) {
            std::lock_guard guard(mutex_);
            received_.push_back(name + " " + payload.dump());
            changed_.notify_all();
        };
    }
    // Waits until `count` events arrived (or a generous bound passed) and returns all of them.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, pellax_testing::scaled(EVENT_WAIT),
                          [&] { return received_.size() >= count; });
        return received_;
    }

  private:
    std::mutex mutex_;  // guards received_
    std::condition_variable changed_;
    std::vector<std::string> received_;
};

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds a UDP socket; port 0 picks a free one. Returns the socket (fd -1 on failure) and its port.
std::pair<std::unique_ptr<Fd>, std::uint16_t> bind_udp(in_addr_t host, std::uint16_t port) {
    auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    address.sin_addr.s_addr = htonl(host);
    socklen_t size = sizeof address;
    if (::bind(fd->fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd->fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {std::make_unique<Fd>(-1), 0};
    return {std::move(fd), ntohs(address.sin_port)};
}

bool port_is_free(std::uint16_t port) {
    return bind_udp(INADDR_ANY, port).first->fd >= 0;
}

class UdpRemoteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellax-udp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("ProgramData", root_.c_str(), 1);
        logger_ = log::logger("pellax_core::udp");
        sink_ = std::make_shared<CaptureSink>();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::info);
    }
    void TearDown() override {
        logger_->set_level(spdlog::level::off);
        logger_->sinks().clear();
        fs::remove_all(root_);
    }

    // Starts the remote on a free port; retries when another test took the port in between.
    std::uint16_t start_on_free_port(State& state, const Emitter& emit) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::uint16_t port = bind_udp(INADDR_ANY, 0).second;
            if (port == 0) continue;
            if (!start_udp(emit, state, {port, true})) return port;
        }
        ADD_FAILURE() << "no free UDP port";
        return 0;
    }

    void send(std::uint16_t port, std::string_view bytes) {
        const Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(sender.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The remote still turns datagrams into events on `port`.
    void expect_alive(Events& events, std::uint16_t port, std::size_t events_before) {
        send(port, "STOP77");
        const auto got = events.wait_for(events_before + 1);
        ASSERT_EQ(got.size(), events_before + 1);
        EXPECT_EQ(got.back(), R"(udp-command {"action":"stop","player":77})");
    }

    fs::path root_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
};

TEST_F(UdpRemoteTest, DatagramsBecomeEventsAndEverythingElseOnlyAWarning) {
    struct Case {
        const char* name;
        std::string datagram;
        const char* event;    // nullptr: none
        const char* warning;  // nullptr: none
    };
    const std::string exactly_full = "PLAY02" + std::string(DATAGRAM_MAX - 6, ' ');
    const std::string one_byte_over = "PLAY03" + std::string(DATAGRAM_MAX - 5, ' ');
    // Truncated to its first 256 bytes this one would read as PLAY01.
    const std::string oversized = "PLAY01" + std::string(300, ' ') + "junk";
    const std::string too_long = std::string("udp recv error: ") + std::strerror(EMSGSIZE);
    const Case cases[] = {
        {"leading zeros", "PLAY01", R"({"action":"play","player":1})", nullptr},
        {"lower case", "play1", R"({"action":"play","player":1})", nullptr},
        {"blanks and line end", " Stop99\r\n", R"({"action":"stop","player":99})", nullptr},
        {"below the range", "PLAY0", nullptr, R"(udp: ignoring unrecognized command "PLAY0")"},
        {"above the range", "PLAY100", nullptr, R"(udp: ignoring unrecognized command "PLAY100")"},
        {"sign", "PLAY+1", nullptr, R"(udp: ignoring unrecognized command "PLAY+1")"},
        {"junk shown escaped", "PLAY1\n\"x\\", nullptr,
         R"(udp: ignoring unrecognized command "PLAY1\n\"x\\")"},
        {"white space only", " \t ", nullptr, R"(udp: ignoring unrecognized command " \t ")"},
        {"empty datagram", "", nullptr, R"(udp: ignoring unrecognized command "")"},
        {"not UTF-8",
         "PLAY\xFF"
         "1",
         nullptr, "udp: ignoring non-UTF-8 datagram"},
        {"exactly the buffer size", exactly_full, R"({"action":"play","player":2})", nullptr},
        {"one byte over the buffer", one_byte_over, nullptr, too_long.c_str()},
        {"oversized with a valid head", oversized, nullptr, too_long.c_str()},
    };

    Events events;
    State state;
    const std::uint16_t port = start_on_free_port(state, events.emitter());
    ASSERT_NE(port, 0);
    std::vector<std::string> expected_events;
    std::vector<std::string> expected_warnings;
    for (const auto& c : cases) {
        send(port, c.datagram);
        if (c.event) expected_events.push_back(std::string("udp-command ") + c.event);
        if (c.warning) expected_warnings.push_back(c.warning);
    }
    // Datagrams on loopback arrive in order: once the last one's event is in, every case was handled.
    send(port, "STOP98");
    expected_events.push_back(R"(udp-command {"action":"stop","player":98})");

    EXPECT_EQ(events.wait_for(expected_events.size()), expected_events);
    EXPECT_EQ(sink_->lines(spdlog::level::warn), expected_warnings);
    const auto info = sink_->lines(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "udp server listening on 0.0.0.0:" + std::to_string(port)),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "udp: stop player=98"), info.end());
}

TEST_F(UdpRemoteTest, FailingEmitterDoesNotStopTheRemote) {
    Events events;
    auto record = events.emitter();
    bool thrown = false;
    State state;
    const std::uint16_t port = start_on_free_port(state, [&](const std::string& name, const json& payload) {
        if (!std::exchange(thrown, true)) throw std::runtime_error("window gone");
        record(name, payload);
    });
    ASSERT_NE(port, 0);
    send(port, "PLAY1");
    expect_alive(events, port, 0);
}

TEST_F(UdpRemoteTest, DisablingFreesThePortBeforeItReturns) {
    Events events;
    State state;
    const std::uint16_t port = start_on_free_port(state, events.emitter());
    ASSERT_NE(port, 0);
    EXPECT_FALSE(port_is_free(port));

    ASSERT_EQ(apply_udp_settings(events.emitter(), state, {port, false}), std::nullopt);
    EXPECT_TRUE(port_is_free(port));
    EXPECT_EQ(config::read_udp_settings(), (config::UdpSettings{port, false}));
    const auto info = sink_->lines(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "udp server on port " + std::to_string(port) + " stopped"),
              info.end());
}

TEST_F(UdpRemoteTest, RestartMovesToTheNewPortAndSavesIt) {
    Events events;
    State state;
    const std::uint16_t first = start_on_free_port(state, events.emitter());
    ASSERT_NE(first, 0);
    expect_alive(events, first, 0);

    auto [holder, second] = bind_udp(INADDR_ANY, 0);
    ASSERT_NE(second, 0);
    holder.reset();  // free it for the remote
    ASSERT_EQ(apply_udp_settings(events.emitter(), state, {second, true}), std::nullopt);
    EXPECT_EQ(config::read_udp_settings(), (config::UdpSettings{second, true}));
    EXPECT_TRUE(port_is_free(first));
    expect_alive(events, second, 1);

    // The same port again while the thread is idle: the old socket is gone before the new bind.
    ASSERT_EQ(apply_udp_settings(events.emitter(), state, {second, true}), std::nullopt);
    expect_alive(events, second, 2);
}

TEST_F(UdpRemoteTest, PortInUseLeavesTheRemoteOffWithTheSystemText) {
    Events events;
    State state;
    const std::uint16_t running = start_on_free_port(state, events.emitter());
    ASSERT_NE(running, 0);

    const auto [other_program, taken] = bind_udp(INADDR_LOOPBACK, 0);
    ASSERT_NE(taken, 0);
    EXPECT_EQ(apply_udp_settings(events.emitter(), state, {taken, true}),
              "UDP port " + std::to_string(taken) + ": " + std::strerror(EADDRINUSE));
    EXPECT_EQ(config::read_udp_settings(), (config::UdpSettings{taken, true})) << "saved before the bind";
    EXPECT_TRUE(port_is_free(running)) << "the old remote must have stopped";
}

TEST_F(UdpRemoteTest, FailedSaveLeavesTheRunningRemoteAlone) {
    Events events;
    State state;
    const std::uint16_t port = start_on_free_port(state, events.emitter());
    ASSERT_NE(port, 0);

    const fs::path file = config::settings_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "{ not json";
    const auto store_error = config::read_settings().error;
    ASSERT_FALSE(store_error.empty());

    auto [holder, other] = bind_udp(INADDR_ANY, 0);
    holder.reset();
    EXPECT_EQ(apply_udp_settings(events.emitter(), state, {other, false}), store_error);
    expect_alive(events, port, 0);
}

TEST_F(UdpRemoteTest, DestroyingTheStateStopsTheThread) {
    Events events;
    std::uint16_t port = 0;
    {
        State state;
        port = start_on_free_port(state, events.emitter());
        ASSERT_NE(port, 0);
    }
    EXPECT_TRUE(port_is_free(port));
}

}  // namespace
