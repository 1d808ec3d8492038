// Internals of the HTTP client shared by its sources (and its tests): URL split, socket and TLS streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellax_core/http.hpp"

namespace pellax_core::http::detail {

struct Target {
    bool tls = false;
    std::string host;  // host text as the URL gives it; the Host line carries it
    std::string name;  // what resolution and TLS see: the host without brackets, a dotted quad in decimal
    bool bracketed = false;  // host was "[...]": only a numeric IPv6 address is accepted
    std::uint16_t port = 0;
    std::string path;
};

// Scheme, fragment, authority, host and port as the client reads them; absent for a refused URL.
std::optional<Target> parse_url(std::string_view url);

// An owned file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

enum class ReadOutcome { data, end, timed_out, failed };

using Clock = std::chrono::steady_clock;

// The clock of one exchange: each read's time-out, and the Limits of the whole call. Both streams wait for
// data through it and report what arrived, so a TLS handshake is bounded like the answer itself.
class Pace {
  public:
    Pace(std::chrono::nanoseconds read_timeout, const Limits& limits, Clock::time_point start = Clock::now());

    enum class Wait { ready, timed_out, give_up };
    // Until `fd` has something to read (data, end or error: ready), the read time-out passed (timed_out), or
    // a bound of the whole call broke or waiting itself failed (give_up).
    Wait wait_readable(int fd);
    // Whether a bound of the whole call is broken by now: past the deadline, or a floor window that ended
    // with too few bytes.
    bool over(Clock::time_point now = Clock::now());
    void received(std::size_t bytes) { window_bytes_ += bytes; }
    // Whether a whole read time-out from `now` ends before any bound of the call falls due (and none has).
    bool read_fits(Clock::time_point now);
    std::chrono::nanoseconds read_timeout() const { return read_timeout_; }

  private:
    Clock::time_point next_check() const;

    std::chrono::nanoseconds read_timeout_;
    std::optional<Clock::time_point> deadline_;
    std::chrono::nanoseconds floor_window_{0};
    std::size_t floor_bytes_ = 0;
    Clock::time_point window_end_;
    std::size_t window_bytes_ = 0;
};

// One connection, plain or TLS. Writes never raise SIGPIPE.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual bool write_all(std::string_view bytes) = 0;
    // Reads at most `cap` bytes into `out`; `got` is set when the outcome is `data`.
    virtual ReadOutcome read_some(char* out, std::size_t cap, std::size_t& got) = 0;
};

// Resolves the target (first address only), connects within CONNECT_TIMEOUT and sets the write time-out.
std::optional<UniqueFd> open_tcp(const Target& target);

// Both streams read and write under `pace`, which must outlive them.
std::unique_ptr<Stream> plain_stream(UniqueFd fd, Pace& pace);

// Completes a TLS handshake for `name` (a DNS name or an IP literal) on `fd`; absent on any failure.
std::unique_ptr<Stream> tls_stream(UniqueFd fd, const std::string& name, Pace& pace);

}  // namespace pellax_core::http::detail
