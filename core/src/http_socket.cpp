// Resolution, connect with a time-out, and the plain (unencrypted) stream of the HTTP client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "http_detail.hpp"
#include "pellax_core/http.hpp"

namespace pellax_core::http::detail {
namespace {

// Longer waits are cut to this, so that adding them to the clock can never overflow.
constexpr std::chrono::hours LONGEST_WAIT{24};

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrList resolve(const Target& target) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string port = std::to_string(target.port);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(target.name.c_str(), port.c_str(), &hints, &list);
    if (rc == EAI_NONAME && !target.bracketed) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = getaddrinfo(target.name.c_str(), port.c_str(), &hints, &list);
    }
    if (rc != 0) return nullptr;
    return AddrList(list);
}

timeval to_timeval(std::chrono::nanoseconds d) {
    // Round up to whole microseconds; zero would mean "no time-out" to the kernel.
    auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    if (us < 1) us = 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// Waits up to `limit` for a connect under way on `fd` to finish; true when it succeeded.
bool connect_finishes(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
        return err == 0;
    }
}

bool connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
    if (::connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    return connect_finishes(fd, limit);
}

class PlainStream final : public Stream {
  public:
    PlainStream(UniqueFd fd, Pace& pace) : fd_(std::move(fd)), pace_(pace) {
        const timeval rcv = to_timeval(pace.read_timeout());
        socket_times_reads_ = ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0;
    }

    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (pace_.over()) return false;
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;  // includes the write time-out
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    ReadOutcome read_some(char* out, std::size_t cap, std::size_t& got) override {
        // When no bound of the whole call can fall due during this read, the socket's read time-out is the
        // whole wait: one blocking recv instead of poll and recv.
        if (socket_times_reads_ && pace_.read_fits(Clock::now())) {
            const ssize_t n = ::recv(fd_.get(), out, cap, 0);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                pace_.received(got);
                return ReadOutcome::data;
            }
            if (n == 0) return ReadOutcome::end;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::timed_out;
            if (errno != EINTR) return ReadOutcome::failed;
            // Interrupted: the careful wait below.
        }
        while (true) {
            switch (pace_.wait_readable(fd_.get())) {
                case Pace::Wait::timed_out:
                    return ReadOutcome::timed_out;
                case Pace::Wait::give_up:
                    return ReadOutcome::failed;
                case Pace::Wait::ready:
                    break;
            }
            const ssize_t n = ::recv(fd_.get(), out, cap, MSG_DONTWAIT);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                pace_.received(got);
                return ReadOutcome::data;
            }
            if (n == 0) return ReadOutcome::end;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ReadOutcome::failed;
        }
    }

  private:
    UniqueFd fd_;
    Pace& pace_;
    bool socket_times_reads_ = false;  // SO_RCVTIMEO holds the read time-out
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<UniqueFd> open_tcp(const Target& target) {
    // A dotted quad (parse_url wrote it in decimal) needs no resolver: the same address, without
    // getaddrinfo's allocations.
    sockaddr_in v4{};
    AddrList list;
    const sockaddr* to = nullptr;
    socklen_t to_len = 0;
    int family = AF_INET;
    if (!target.bracketed && ::inet_pton(AF_INET, target.name.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(target.port);
        to = reinterpret_cast<const sockaddr*>(&v4);
        to_len = sizeof v4;
    } else {
        list = resolve(target);
        if (!list) return std::nullopt;
        const addrinfo* first = list.get();  // only the first address is tried
        to = first->ai_addr;
        to_len = first->ai_addrlen;
        family = first->ai_family;
    }
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // A blocking connect ends at the send time-out, so one option bounds both the connect and, as the two
    // limits are equal, every write after it. Without the option the connect waits in poll instead.
    static_assert(CONNECT_TIMEOUT == WRITE_TIMEOUT);
    const timeval snd = to_timeval(WRITE_TIMEOUT);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0) {
        if (::connect(fd.get(), to, to_len) != 0) {
            // A signal leaves the connection under way: wait for it as a non-blocking connect would.
            if (errno != EINTR || !connect_finishes(fd.get(), CONNECT_TIMEOUT)) return std::nullopt;
        }
        return fd;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    if (!connect_within(fd.get(), to, to_len, CONNECT_TIMEOUT)) return std::nullopt;
    if (::fcntl(fd.get(), F_SETFL, flags) != 0) return std::nullopt;
    return fd;
}

std::unique_ptr<Stream> plain_stream(UniqueFd fd, Pace& pace) {
    return std::make_unique<PlainStream>(std::move(fd), pace);
}

Pace::Pace(std::chrono::nanoseconds read_timeout, const Limits& limits, Clock::time_point start)
    : read_timeout_(
          std::clamp<std::chrono::nanoseconds>(read_timeout, std::chrono::microseconds(1), LONGEST_WAIT)) {
    if (limits.total > std::chrono::nanoseconds::zero())
        deadline_ = start + std::min<std::chrono::nanoseconds>(limits.total, LONGEST_WAIT);
    if (limits.floor_window > std::chrono::nanoseconds::zero() && limits.floor_bytes > 0) {
        floor_window_ = std::min<std::chrono::nanoseconds>(limits.floor_window, LONGEST_WAIT);
        floor_bytes_ = limits.floor_bytes;
        window_end_ = start + floor_window_;
    }
}

bool Pace::over(Clock::time_point now) {
    if (deadline_ && now >= *deadline_) return true;
    if (floor_bytes_ == 0) return false;
    while (now >= window_end_) {
        if (window_bytes_ < floor_bytes_) return true;
        window_bytes_ = 0;
        window_end_ += floor_window_;
    }
    return false;
}

Clock::time_point Pace::next_check() const {
    auto next = Clock::time_point::max();
    if (deadline_) next = *deadline_;
    if (floor_bytes_ > 0) next = std::min(next, window_end_);
    return next;
}

bool Pace::read_fits(Clock::time_point now) {
    // The margin covers the kernel's coarser timer behind a socket time-out.
    constexpr std::chrono::milliseconds MARGIN{50};
    if (over(now)) return false;
    const auto next = next_check();
    return next == Clock::time_point::max() || now + read_timeout_ + MARGIN < next;
}

Pace::Wait Pace::wait_readable(int fd) {
    const auto read_end = Clock::now() + read_timeout_;
    while (true) {
        const auto now = Clock::now();
        if (over(now)) return Wait::give_up;
        if (now >= read_end) return Wait::timed_out;
        const auto until = std::min(read_end, next_check());
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT_MAX)));
        if (rc > 0) return Wait::ready;  // data, end of stream or an error: the read tells which
        if (rc < 0 && errno != EINTR) return Wait::give_up;
    }
}

}  // namespace pellax_core::http::detail
