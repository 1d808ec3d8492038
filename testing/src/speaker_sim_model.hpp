// Internals of the speaker simulator shared by its transport (speaker_sim.cpp) and its speaker model
// (speaker_sim_actions.cpp).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pellax_testing/speaker_sim.hpp"

namespace pellax_testing::sim_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct SpeakerData {
    std::string address;
    std::string uuid;
    // Guarded by Household::lock.
    SpeakerState state;
    std::optional<Clock::time_point> playing_since;  // set while PLAYING with position_advances
    std::vector<std::pair<std::string, Answer>> answers;
    // I/O thread only.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
};

// One open connection; I/O thread only.
struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
};

struct HouseholdExtras;  // speaker_sim_household.cpp: library, topology roles

struct Household {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;  // runs `io`; joined by ~SpeakerSim after every listener and connection was closed

    mutable std::mutex lock;  // guards every SpeakerData's state and answers, `log`, `keep_log` and `observer`
    std::vector<std::unique_ptr<SpeakerData>> speakers;  // only appended to; entries never move
    std::vector<std::unique_ptr<Speaker>> handles;
    std::vector<Request> log;
    bool keep_log = true;
    std::function<void(const Request&)> observer;
    std::shared_ptr<HouseholdExtras> extras;  // guarded by lock

    std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
    bool stopping = false;                              // I/O thread only

    SpeakerData* find_by_uuid(std::string_view uuid) const;  // lock held
};

// A request as the model sees it.
struct ParsedRequest {
    std::string method;
    std::string path;
    std::string soap_action;
    std::string body;
};

// The normal answer of the model.
struct Reply {
    int status = 200;
    std::string content_type = "text/xml; charset=\"utf-8\"";
    std::string body;
};

// The household's additions to the speaker model (library, cover art, topology roles, playlists that expand
// in the queue); the household lock is held. Absent: the model answers.
std::optional<Reply> extra_reply(Household& h, SpeakerData& sp, const ParsedRequest& req);

// Runs the speaker model for one request (state may change); the household lock is held.
Reply model_reply(Household& h, SpeakerData& sp, const ParsedRequest& req);

// A SOAP fault answer with a UPnP error code.
Reply upnp_fault(int error_code);

// The speaker's position now, counting play time when it advances.
std::int64_t position_now(const SpeakerData& sp, Clock::time_point now);
// Sets the transport state and keeps the play clock in step.
void set_transport_state(SpeakerData& sp, std::string_view state, Clock::time_point now);

}  // namespace pellax_testing::sim_detail
