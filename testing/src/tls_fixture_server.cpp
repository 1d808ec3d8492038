// The scriptable loopback HTTP/HTTPS test server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "pellax_testing/tls_fixture.hpp"

namespace pellax_testing {
namespace {

constexpr std::size_t REQUEST_CAP = 64 * 1024 * 1024;
constexpr std::size_t SEND_BLOCK = 64 * 1024;
constexpr int SOCKET_TIMEOUT_S = 10;             // a stuck client never pins a worker for long
constexpr std::chrono::seconds LINGER_DRAIN{2};  // after our FIN, how long we wait for the client's

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct TestHttpServer::State {
    Options options;
    Fd listener;
    Fd stop_event;  // eventfd: readable once stop() ran
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls{nullptr, SSL_CTX_free};
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;       // guards everything below
    std::condition_variable woken;  // signalled by stop()
    bool stopping = false;
    Handler handler;
    std::optional<Reply> fixed;  // set_reply(); used when handler is empty
    std::vector<HttpRequest> requests;
    std::size_t connections = 0;
    std::vector<int> open_fds;  // connections being served; shut down by stop()
    std::list<Worker> workers;

    // Sleeps for `d` unless the server stops first; false when it stops.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !woken.wait_for(lock, d, [&] { return stopping; });
    }

    void accept_loop();
    void serve(int raw_fd);
};

namespace {

// One accepted connection, plain or TLS.
class Conn {
  public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (ssl_) SSL_free(ssl_);
        ERR_clear_error();
    }

    // >0 bytes, 0 end of stream, <0 error or time-out.
    long read(char* out, std::size_t cap) {
        if (ssl_) {
            const int n = SSL_read(ssl_, out, static_cast<int>(cap));
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        while (true) {
            const ssize_t n = ::recv(fd_, out, cap, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            long n = 0;
            if (ssl_) {
                n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
                if (n <= 0) return false;
            } else {
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void close_notify() {
        if (ssl_) SSL_shutdown(ssl_);
    }

  private:
    int fd_;
    SSL* ssl_;
};

// Reads one request: the head up to CR LF CR LF, then Content-Length bytes.
HttpRequest read_request(Conn& conn) {
    HttpRequest req;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (req.raw.size() < REQUEST_CAP) {
        if (head_end == std::string::npos) {
            head_end = req.raw.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string_view head = std::string_view(req.raw).substr(0, head_end);
                std::size_t line_end = head.find("\r\n");
                const std::string_view request_line = head.substr(0, line_end);
                const std::size_t sp1 = request_line.find(' ');
                const std::size_t sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
                req.method = std::string(request_line.substr(0, sp1));
                if (sp1 != std::string_view::npos)
                    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
                while (line_end != std::string_view::npos) {
                    const std::size_t start = line_end + 2;
                    line_end = head.find("\r\n", start);
                    const std::string_view line = head.substr(start, line_end - start);
                    const std::size_t colon = line.find(':');
                    if (colon == std::string_view::npos) continue;
                    req.headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(trim(line.substr(colon + 1))));
                }
                if (const auto length = req.header("content-length"))
                    want = std::strtoull(length->c_str(), nullptr, 10);
            }
        }
        if (head_end != std::string::npos && req.raw.size() >= head_end + 4 + want) {
            req.body = req.raw.substr(head_end + 4, want);
            req.raw.resize(head_end + 4 + want);
            return req;
        }
        const long n = conn.read(buf, sizeof buf);
        if (n <= 0) break;
        req.raw.append(buf, static_cast<std::size_t>(n));
    }
    // Incomplete: keep what arrived.
    if (head_end == std::string::npos) {
        req.method.clear();
        req.target.clear();
        req.headers.clear();
    } else {
        req.body = req.raw.substr(head_end + 4);
    }
    return req;
}

}  // namespace

void TestHttpServer::State::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        ++connections;
        if (stopping) {
            ::close(fd);
            return;
        }
        // Reap finished workers so that a long-lived server does not pile up threads.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        open_fds.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([this, fd, done] {
                               serve(fd);
                               done->store(true);
                           }),
                           done});
    }
}

void TestHttpServer::State::serve(int raw_fd) {
    // OpenSSL writes with write(2): a client that resets must not end the test program. A SIGPIPE raised on
    // this thread stays pending and is dropped when the thread ends.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    Fd fd(raw_fd);
    const timeval limit{SOCKET_TIMEOUT_S, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls.get());
        if (ssl) SSL_set_fd(ssl, fd.get());
    }
    Reply reply;
    Reply::End end = Reply::End::close;
    {
        Conn conn(fd.get(), ssl);
        const bool handshake_ok = !tls || (ssl && SSL_accept(ssl) == 1);
        if (handshake_ok) {
            Handler current;
            {
                std::lock_guard lock(mutex);
                current = handler;
                if (!current) reply = fixed.value_or(http_reply(200));
            }
            HttpRequest req;
            if (current || reply.read_request) {
                req = read_request(conn);
                {
                    std::lock_guard lock(mutex);
                    requests.push_back(req);
                }
                if (current) reply = current(req);
            }
            end = reply.end;
            bool ok = reply.delay.count() == 0 || wait(reply.delay);
            const std::size_t total = reply.bytes.size() + reply.filler;
            const std::size_t piece = reply.piece > 0 ? reply.piece : SEND_BLOCK;
            std::string chunk;
            for (std::size_t sent = 0; ok && sent < total;) {
                if (reply.piece > 0 && sent > 0 && reply.pause.count() > 0 && !wait(reply.pause)) break;
                const std::size_t n = std::min(piece, total - sent);
                chunk.clear();
                if (sent < reply.bytes.size()) chunk.append(reply.bytes, sent, n);
                chunk.append(n - chunk.size(), 'x');
                ok = conn.write(chunk);
                sent += n;
            }
            if (end == Reply::End::keep_open) {
                // Until the client closes (or writes, which no client of ours does) or the server stops.
                pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
                while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
                }
                end = Reply::End::close;
            }
            if (end == Reply::End::close) conn.close_notify();
        }
    }  // the SSL object goes before the descriptor

    {
        std::lock_guard lock(mutex);
        open_fds.erase(std::find(open_fds.begin(), open_fds.end(), fd.get()));
    }
    if (end == Reply::End::reset) {
        const linger hard{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;  // the descriptor closes with an RST
    }
    // Send our FIN, then wait briefly for the client's: closing with unread bytes would turn into an RST that
    // can cost the client the end of the answer.
    ::shutdown(fd.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + LINGER_DRAIN;
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
        const int rc = ::poll(fds, 2, 100);
        if (rc < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents && ::recv(fd.get(), sink, sizeof sink, 0) <= 0) break;
    }
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(trim(key)) == wanted) return value;
    }
    return std::nullopt;
}

Reply http_reply(int status, std::string_view body, const std::vector<std::string>& header_lines,
                 bool content_length) {
    Reply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") + "\r\n";
    for (const std::string& line : header_lines) reply.bytes.append(line).append("\r\n");
    if (content_length) reply.bytes.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
    reply.bytes.append("\r\n").append(body);
    return reply;
}

Reply chunked_reply(int status, const std::vector<std::string>& pieces,
                    const std::vector<std::string>& header_lines) {
    std::vector<std::string> lines = header_lines;
    lines.emplace_back("Transfer-Encoding: chunked");
    std::string body;
    char size[32];
    for (const std::string& piece : pieces) {
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        body.append(size).append(piece).append("\r\n");
    }
    body.append("0\r\n\r\n");
    return http_reply(status, body, lines, false);
}

TestHttpServer::TestHttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TestHttpServer> TestHttpServer::start(Options options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    const Options& opt = state->options;

    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        inet_pton(AF_INET, opt.address.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return nullptr;  // loopback only
        v4->sin_family = AF_INET;
        v4->sin_port = htons(opt.port);
        addr_len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
               inet_pton(AF_INET6, opt.address.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return nullptr;
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(opt.port);
        addr_len = sizeof(sockaddr_in6);
    } else {
        return nullptr;
    }

    state->listener = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener) return nullptr;
    const int yes = 1;
    ::setsockopt(state->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
        ::listen(state->listener.get(), opt.backlog) != 0) {
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return nullptr;
    state->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    if (opt.tls) {
        state->tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!state->tls || SSL_CTX_use_certificate_chain_file(state->tls.get(), opt.tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(state->tls.get(), opt.tls->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(state->tls.get()) != 1) {
            ERR_clear_error();
            return nullptr;
        }
    }
    state->stop_event = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!state->stop_event) return nullptr;
    state->acceptor = std::thread([s = state.get()] { s->accept_loop(); });
    return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(state)));
}

TestHttpServer::~TestHttpServer() {
    stop();
}

void TestHttpServer::stop() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            state_->stopping = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(state_->stop_event.get(), &one, sizeof one);
            for (const int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        state_->woken.notify_all();
    }
    if (state_->acceptor.joinable()) state_->acceptor.join();
    {
        std::lock_guard lock(state_->mutex);
        workers.swap(state_->workers);
    }
    for (Worker& w : workers) w.thread.join();
    state_->listener.reset();
}

std::uint16_t TestHttpServer::port() const {
    return state_->port;
}

std::string TestHttpServer::url(std::string_view path) const {
    const std::string& address = state_->options.address;
    const bool v6 = address.find(':') != std::string::npos;
    std::string out = state_->options.tls ? "https://" : "http://";
    out.append(v6 ? "[" + address + "]" : address)
        .append(":")
        .append(std::to_string(state_->port))
        .append(path);
    return out;
}

void TestHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void TestHttpServer::set_reply(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
    state_->fixed = std::move(reply);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t TestHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace pellax_testing
