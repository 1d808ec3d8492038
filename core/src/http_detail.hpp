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

namespace pellax_core::http::detail {

struct Target {
    bool tls = false;
    std::string host;        // host text as the URL gives it; the Host line carries it
    std::string name;        // what resolution and TLS see: the host, without brackets for an IPv6 literal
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

// One connection, plain or TLS. Writes never raise SIGPIPE.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual bool write_all(std::string_view bytes) = 0;
    // Reads at most `cap` bytes into `out`; `got` is set when the outcome is `data`.
    virtual ReadOutcome read_some(char* out, std::size_t cap, std::size_t& got) = 0;
};

// Resolves the target (first address only), connects within CONNECT_TIMEOUT and sets the socket time-outs.
std::optional<UniqueFd> open_tcp(const Target& target, std::chrono::nanoseconds read_timeout);

std::unique_ptr<Stream> plain_stream(UniqueFd fd);

// Completes a TLS handshake for `name` (a DNS name or an IP literal) on `fd`; absent on any failure.
std::unique_ptr<Stream> tls_stream(UniqueFd fd, const std::string& name);

}  // namespace pellax_core::http::detail
