// Shared by the fuzz targets: a network namespace of the target's own, inputs made of several parts, and a
// loopback HTTP peer whose answers the input decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellax_fuzz {

// Moves the process into a new network namespace with only loopback, up. Call from LLVMFuzzerInitialize,
// before any thread starts; aborts when that is impossible, so no target ever reaches a real network.
void enter_private_network();

// Turns the libraries' loggers off for good (they are off unless a sink is attached; this keeps it so).
void quiet_logs();

// The line that separates the parts of a multi-part input.
inline constexpr std::string_view PART_SEPARATOR = "\n@@@@\n";

// The input cut at every PART_SEPARATOR; always at least one part.
std::vector<std::string_view> split_parts(std::string_view data);

// One request as the peer received it.
struct PeerRequest {
    std::string method;
    std::string path;
    std::string action;  // the SOAPACTION header's part after '#', quotes removed; "" for none
    std::string body;
};

// "HTTP/1.1 <status> X", Content-Length, the body. A part that already begins with "HTTP/" is sent as it
// stands, so the input may shape the whole answer.
std::string http_answer_for(std::string_view part, int status = 200);

// A loopback HTTP server on 127.0.0.1:port (0: any free port) that answers each request with what the
// handler returns and then closes the connection. One connection at a time, on one thread; it lives until the
// process ends.
class Peer {
  public:
    using Handler = std::function<std::string(const PeerRequest&)>;
    static Peer& start(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Replaces the handler; the next connection uses it.
    void set_handler(Handler handler);

  private:
    Peer() = default;
    struct State;
    State* state_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace pellax_fuzz
