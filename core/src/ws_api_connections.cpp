// The network side: one io_context per listening socket carrying its accept loop and every connection of
// that socket. A connection completes the WebSocket handshake, registers as a client while fewer than
// MAX_CLIENTS are, then reads requests (handled to completion on this thread) and sends its outbox in order.
// Until it registers (and again once it leaves) a connection is bounded: the opening stage has a deadline,
// and only so many unregistered connections are kept, in all and per peer address, the oldest giving way to a
// new one. A handshake from a page served outside the studio is refused, and refused "auth" requests from one
// address are spaced out.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <map>
#include <unordered_map>

#include "pellax_core/ws_api_detail.hpp"

namespace pellax_core::ws_api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A peer that never answers our close frame cannot hold its connection open for longer than this.
constexpr std::chrono::seconds CLOSING_TIMEOUT{5};
// After a failed accept (typically: no file descriptors left) wait this long before the next one.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
// The WebSocket layer takes an opening request of at most this many bytes: the size of its read buffer.
constexpr std::size_t MAX_REQUEST_BYTES = 1536;
constexpr std::string_view FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nServer: Pellax\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Probes a silent peer, so one that vanished (power or cable lost) ends its connection.
void enable_keepalive(int fd, const ConnectionLimits& limits) {
    const int on = 1;
    const int idle = static_cast<int>(limits.keepalive_idle.count());
    const int interval = static_cast<int>(limits.keepalive_interval.count());
    const int count = limits.keepalive_count;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The TCP side of a connection. It brings its own closing teardown: Beast's waits for the peer's FIN without
// limit, so a peer that never closes its end would hold the connection (and its place among the clients)
// forever. Ours drains what the peer still sends for at most CLOSING_TIMEOUT, then closes.
class ApiSocket : public tcp::socket {
  public:
    explicit ApiSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
};

template <class Handler>
class TeardownOp : public std::enable_shared_from_this<TeardownOp<Handler>> {
  public:
    TeardownOp(ApiSocket& socket, Handler handler)
        : socket_(socket), handler_(std::move(handler)), timer_(socket.get_executor()) {}

    void start() {
        beast::error_code ignored;
        socket_.shutdown(net::socket_base::shutdown_send, ignored);
        timer_.expires_after(CLOSING_TIMEOUT);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->finish(); });
        drain();
    }

  private:
    void drain() {
        socket_.async_read_some(net::buffer(buffer_),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) {
                                        self->finish();
                                    } else {
                                        self->drain();
                                    }
                                });
    }

    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        beast::error_code ignored;
        socket_.close(ignored);
        net::post(socket_.get_executor(),
                  beast::bind_front_handler(std::move(handler_), beast::error_code{}));
    }

    ApiSocket& socket_;
    Handler handler_;
    net::steady_timer timer_;
    std::array<char, 4096> buffer_{};
    bool done_ = false;
};

[[maybe_unused]] void teardown(beast::role_type, ApiSocket& socket, beast::error_code& ec) {
    socket.shutdown(net::socket_base::shutdown_send, ec);
    socket.close(ec);
}

template <class Handler>
void async_teardown(beast::role_type, ApiSocket& socket, Handler&& handler) {
    std::make_shared<TeardownOp<std::decay_t<Handler>>>(socket, std::forward<Handler>(handler))->start();
}

class Listener;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, net::ip::address peer, std::shared_ptr<Listener> listener);
    ~Session();
    void start();
    // The server was cancelled, or the connection overstayed as an unregistered one: close the TCP
    // connection, without a close frame.
    void abort();
    const net::ip::address& peer() const { return peer_; }

  private:
    void read_request();
    void on_request_bytes(beast::error_code ec, std::size_t bytes);
    void refuse_origin();
    void on_handshake(beast::error_code ec);
    void do_read();
    void on_read(beast::error_code ec, std::size_t bytes);
    bool defer_auth(std::string& text);
    void on_auth_due();
    void handle(const std::string& text);
    void after_message();
    void on_outbox();
    void do_write();
    void on_write(beast::error_code ec, std::size_t bytes);
    void resume_reading_if_drained();
    void on_close_frame();
    void release_place();
    void leave();
    void drop();
    void do_close();
    void finish();

    websocket::stream<ApiSocket> ws_;
    net::ip::address peer_;
    net::steady_timer opening_timer_;  // bounds the time from accept to registration
    net::steady_timer closing_timer_;  // bounds a leave that waits on a peer
    net::steady_timer auth_timer_;     // holds back an "auth" while this address waits after a refusal
    std::array<char, MAX_REQUEST_BYTES> request_{};  // the opening request as it arrives
    std::size_t request_size_ = 0;
    std::string deferred_;  // the held-back "auth"; no message is read after it until it is handled
    beast::flat_buffer buffer_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<const std::string> in_flight_;  // the text being written; kept alive until sent
    std::uint32_t id_ = 0;
    bool registered_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool paused_ = false;     // not reading until the client has taken its replies
    bool deferring_ = false;  // an "auth" is held back
    bool leaving_ = false;
    bool closing_ = false;
    bool close_seen_ = false;   // the peer's close frame has arrived; the pending read answers it
    bool peer_closed_ = false;  // the peer's close frame was answered by the WebSocket layer
    bool aborted_ = false;
    bool finished_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(tcp::acceptor acceptor, std::shared_ptr<WsApiServer> server,
             std::shared_ptr<const ApiEmitter> emitter, std::shared_ptr<AcceptSignals> signals,
             ConnectionLimits limits)
        : acceptor_(std::move(acceptor)),
          retry_timer_(acceptor_.get_executor()),
          server_(std::move(server)),
          emitter_(std::move(emitter)),
          signals_(std::move(signals)),
          limits_(limits) {}

    void start() { do_accept(); }

    void shutdown() {
        if (stopping_) return;
        stopping_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
        signals_->mark_listener_closed();
        std::vector<std::shared_ptr<Session>> live;
        for (auto& [raw, weak] : sessions_) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->abort();
    }

    bool stopping() const { return stopping_; }
    void track(Session* raw, std::weak_ptr<Session> weak) { sessions_.emplace(raw, std::move(weak)); }
    void forget(Session* raw) {
        sessions_.erase(raw);
        not_registered(raw, false);
    }

    // Keeps the set of unregistered connections, oldest first. Entering it when it is full closes the
    // oldest member first.
    void not_registered(Session* raw, bool member) {
        const auto at = unregistered_.find(raw);
        if (!member) {
            if (at != unregistered_.end()) {
                order_.erase(at->second);
                unregistered_.erase(at);
            }
            return;
        }
        if (at != unregistered_.end()) return;
        // One address first gives way to itself, so its flood never reaches the connections of another.
        const std::size_t per_peer = std::max<std::size_t>(limits_.max_unregistered_per_peer, 1);
        for (;;) {
            std::size_t same = 0;
            Session* oldest_same = nullptr;
            for (Session* s : order_) {
                if (s->peer() != raw->peer()) continue;
                if (!oldest_same) oldest_same = s;
                ++same;
            }
            if (same < per_peer) break;
            evict(oldest_same);
        }
        while (!order_.empty() && order_.size() >= std::max<std::size_t>(limits_.max_unregistered, 1)) {
            evict(order_.front());
        }
        order_.push_back(raw);
        unregistered_.emplace(raw, std::prev(order_.end()));
    }

    // How long an "auth" from `peer` still has to wait after that address's last refused one.
    Clock::duration auth_wait(const net::ip::address& peer, Clock::time_point now) {
        const auto it = auth_refused_.find(peer);
        if (it == auth_refused_.end()) return Clock::duration::zero();
        const auto due = it->second + AUTH_RETRY_PAUSE;
        if (now >= due) {
            auth_refused_.erase(it);
            return Clock::duration::zero();
        }
        return due - now;
    }

    void note_auth_refused(const net::ip::address& peer, Clock::time_point now) {
        std::erase_if(auth_refused_,
                      [&](const auto& entry) { return now - entry.second >= AUTH_RETRY_PAUSE; });
        auth_refused_[peer] = now;
    }

    WsApiServer& server() { return *server_; }
    const ApiEmitter& emitter() { return *emitter_; }
    const ConnectionLimits& limits() const { return limits_; }

  private:
    void evict(Session* raw) {
        not_registered(raw, false);
        if (auto s = sessions_.at(raw).lock()) s->abort();
    }

    void do_accept() {
        acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (stopping_ || ec == net::error::operation_aborted) return;
        if (ec) {
            retry_timer_.expires_after(ACCEPT_RETRY_PAUSE);
            retry_timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec && !self->stopping_) self->do_accept();
            });
            return;
        }
        // Asio accepts without close-on-exec; programs the host starts must not inherit client sockets.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        enable_keepalive(socket.native_handle(), limits_);
        beast::error_code peer_ec;
        const net::ip::address peer = socket.remote_endpoint(peer_ec).address();
        std::make_shared<Session>(std::move(socket), peer, shared_from_this())->start();
        do_accept();
    }

    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::shared_ptr<WsApiServer> server_;
    std::shared_ptr<const ApiEmitter> emitter_;
    std::shared_ptr<AcceptSignals> signals_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;  // live connections, for shutdown
    std::list<Session*> order_;  // the unregistered connections, oldest first
    std::unordered_map<Session*, std::list<Session*>::iterator> unregistered_;  // positions in order_
    // Last refused "auth" per peer address, entries younger than AUTH_RETRY_PAUSE. Kept per listening socket:
    // an address only ever arrives on one of them (the IPv6 socket takes no IPv4 peers).
    std::map<net::ip::address, Clock::time_point> auth_refused_;
    ConnectionLimits limits_;
    bool stopping_ = false;
};

Session::Session(tcp::socket socket, net::ip::address peer, std::shared_ptr<Listener> listener)
    : ws_(ApiSocket(std::move(socket))),
      peer_(std::move(peer)),
      opening_timer_(ws_.get_executor()),
      closing_timer_(ws_.get_executor()),
      auth_timer_(ws_.get_executor()),
      listener_(std::move(listener)) {}

Session::~Session() {
    listener_->forget(this);
    if (registered_ && !finished_) remove_client(listener_->server(), id_);
    if (outbox_) outbox_->close();
}

void Session::start() {
    listener_->track(this, weak_from_this());
    listener_->not_registered(this, true);
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    ws_.auto_fragment(false);
    // No time-out while idle: a registered surface may stay silent for hours. The opening stage has our own
    // deadline, which covers the whole way to registration.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([socket = &beast::get_lowest_layer(ws_)](
                                                         websocket::response_type& response) {
        if (response.result() != http::status::switching_protocols) {
            // A refused handshake gets no answer: with the connection closed there is nothing to write to.
            beast::error_code ignored;
            socket->close(ignored);
            return;
        }
        response.set(http::field::server, SERVER_FIELD);
    }));
    opening_timer_.expires_after(listener_->limits().opening_deadline);
    opening_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock(); self && !self->registered_) self->abort();
    });
    read_request();
}

void Session::abort() {
    aborted_ = true;
    listener_->not_registered(this, false);
    auth_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

// The opening request is read here first, to see its Origin field, then handed whole (with anything that
// followed it) to the WebSocket layer, which reads it as if it had come from the socket.
void Session::read_request() {
    beast::get_lowest_layer(ws_).async_read_some(
        net::buffer(request_.data() + request_size_, request_.size() - request_size_),
        beast::bind_front_handler(&Session::on_request_bytes, shared_from_this()));
}

void Session::on_request_bytes(beast::error_code ec, std::size_t bytes) {
    if (ec || aborted_) return;  // the TCP connection closes with this session
    request_size_ += bytes;
    http::request_parser<http::empty_body> parser;
    parser.eager(false);  // the head is enough
    beast::error_code parse_ec;
    parser.put(net::buffer(request_.data(), request_size_), parse_ec);
    if (parse_ec == http::error::need_more) {
        if (request_size_ < request_.size()) read_request();
        return;  // a request larger than the WebSocket layer takes: closed unanswered, as it would be there
    }
    // A request that does not parse is the WebSocket layer's to refuse, as soon as it shows.
    if (!parse_ec && parser.is_header_done()) {
        const auto& fields = parser.get();
        const auto origins = fields.count(http::field::origin);
        if (origins > 1 || (origins == 1 && !origin_allowed(fields[http::field::origin]))) {
            refuse_origin();
            return;
        }
    }
    ws_.async_accept(net::buffer(request_.data(), request_size_),
                     beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
}

// A page from outside the studio: "403 Forbidden", then the connection closes; nothing is registered.
void Session::refuse_origin() {
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(FORBIDDEN),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec || self->aborted_) return;
                         async_teardown(beast::role_type::server, beast::get_lowest_layer(self->ws_),
                                        [self](beast::error_code) {});
                     });
}

void Session::on_handshake(beast::error_code ec) {
    if (ec || aborted_) return;  // the TCP connection closes with this session
    opening_timer_.cancel();
    // From here on only the closing handshake is timed.
    ws_.set_option(websocket::stream_base::timeout{CLOSING_TIMEOUT, websocket::stream_base::none(), false});
    outbox_ = std::make_shared<Outbox>();
    const auto id = register_client(listener_->server(), outbox_);
    if (!id) {
        // Table full: the peer sees a completed handshake and then a close frame without a status code.
        outbox_.reset();
        leaving_ = true;
        closing_ = true;
        ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](beast::error_code) {});
        return;
    }
    id_ = *id;
    registered_ = true;
    listener_->not_registered(this, false);
    // Called inside this session's own reads, which keep it alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) on_close_frame();
    });
    outbox_->set_waker([weak = weak_from_this(), executor = ws_.get_executor()] {
        net::post(executor, [weak] {
            if (auto self = weak.lock()) self->on_outbox();
        });
    });
    do_read();
}

void Session::do_read() {
    if (reading_ || paused_ || leaving_ || deferring_) return;
    reading_ = true;
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void Session::on_read(beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
        if (ec == websocket::error::closed) peer_closed_ = true;
        if (leaving_) {
            do_close();  // it waited for the peer's close to be answered
        } else {
            leave();
        }
        return;
    }
    if (leaving_) return;
    if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (defer_auth(text)) return;
        handle(text);
    } else {
        buffer_.consume(buffer_.size());  // binary messages mean nothing here
    }
    after_message();
}

// An "auth" from an address refused less than AUTH_RETRY_PAUSE ago waits for the rest of that pause, so a
// token cannot be guessed faster than once a second per address. Reading waits with it: the requests of this
// connection are still answered in order, and nothing else on this thread waits.
bool Session::defer_auth(std::string& text) {
    const auto wait = listener_->auth_wait(peer_, Clock::now());
    if (wait <= Clock::duration::zero() || !is_auth_request(text)) return false;
    deferring_ = true;
    deferred_ = std::move(text);
    auth_timer_.expires_after(wait);
    auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->leaving_ || self->aborted_) return;
        self->on_auth_due();
    });
    return true;
}

void Session::on_auth_due() {
    deferring_ = false;
    std::string text = std::move(deferred_);
    deferred_.clear();
    if (defer_auth(text)) return;  // another connection of this address was refused meanwhile
    handle(text);
    after_message();
}

void Session::handle(const std::string& text) {
    const auto now = Clock::now();
    const auto outcome = handle_message(listener_->emitter(), listener_->server(), id_, text, now);
    if (outcome == MessageOutcome::auth_refused) listener_->note_auth_refused(peer_, now);
}

void Session::after_message() {
    if (outbox_->overflowed()) {
        drop();
        return;
    }
    do_write();
    if (outbox_->queued_bytes() > OUTBOX_PAUSE_BYTES) {
        paused_ = true;  // the pending write resumes reading once the client has taken its replies
        return;
    }
    do_read();
}

void Session::on_outbox() {
    if (leaving_) return;
    if (outbox_->overflowed()) {
        drop();
        return;
    }
    do_write();
}

void Session::do_write() {
    if (writing_ || leaving_) return;
    in_flight_ = outbox_->pop();
    if (!in_flight_) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*in_flight_),
                    beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void Session::on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    in_flight_.reset();
    if (leaving_) {  // the leave waited for this frame; whether it went out or not, go on closing
        do_close();
        return;
    }
    if (ec) {
        leave();
        return;
    }
    if (outbox_->overflowed()) {
        drop();
        return;
    }
    do_write();
    resume_reading_if_drained();
}

void Session::resume_reading_if_drained() {
    if (!paused_ || outbox_->queued_bytes() > OUTBOX_PAUSE_BYTES) return;
    paused_ = false;
    do_read();
}

// The client is gone from the moment its close frame arrives: its place is free for the next one at once,
// while the WebSocket layer answers the close (and any frame in flight is finished).
void Session::on_close_frame() {
    close_seen_ = true;
    const bool was_registered = registered_;
    release_place();
    if (was_registered) listener_->not_registered(this, true);
}

void Session::release_place() {
    if (outbox_) outbox_->close();
    if (!registered_) return;
    registered_ = false;
    remove_client(listener_->server(), id_);
}

void Session::leave() {
    if (leaving_) return;
    leaving_ = true;
    auth_timer_.cancel();
    release_place();
    if (aborted_) {
        finish();
        return;
    }
    listener_->not_registered(this, true);
    closing_timer_.expires_after(CLOSING_TIMEOUT);
    closing_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->finish();  // the peer took neither the last text nor the close frame
    });
    do_close();
}

// The client stopped reading while its queue grew past the bound: nothing more can reach it, not even a
// close frame, so the TCP connection is closed at once.
void Session::drop() {
    aborted_ = true;
    leave();
    finish();
}

// Moves a leave on as far as it can; called again by whatever it waits for (the frame in flight, or the read
// that answers the peer's close).
void Session::do_close() {
    if (closing_ || finished_) return;
    if (writing_) return;
    if (close_seen_ && reading_) return;
    closing_ = true;
    if (peer_closed_ || !ws_.is_open()) {
        finish();
        return;
    }
    ws_.async_close(websocket::close_reason{},
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void Session::finish() {
    if (finished_) return;
    finished_ = true;
    closing_timer_.cancel();
    listener_->not_registered(this, false);
    if (registered_) remove_client(listener_->server(), id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace

void AcceptSignals::mark_listener_closed() {
    {
        std::lock_guard lock(mutex);
        listener_closed = true;
    }
    changed.notify_all();
}

void AcceptSignals::mark_finished() {
    {
        std::lock_guard lock(mutex);
        listener_closed = true;
        finished = true;
    }
    changed.notify_all();
}

bool AcceptSignals::wait_listener_closed(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return listener_closed; });
}

bool AcceptSignals::is_finished() {
    std::lock_guard lock(mutex);
    return finished;
}

void accept_thread_main(int listen_fd, bool ipv6, std::shared_ptr<WsApiServer> server,
                        std::shared_ptr<const ApiEmitter> emitter, std::stop_token cancel,
                        std::shared_ptr<AcceptSignals> signals, std::string thread_name,
                        ConnectionLimits limits) {
    ::pthread_setname_np(::pthread_self(), thread_name.c_str());
    try {
        net::io_context ioc{1};
        tcp::acceptor acceptor(ioc);
        beast::error_code ec;
        acceptor.assign(ipv6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
        if (ec) {
            ::close(listen_fd);
        } else {
            listen_fd = -1;
            auto listener = std::make_shared<Listener>(std::move(acceptor), std::move(server),
                                                       std::move(emitter), signals, limits);
            // Runs at once when the server was cancelled before this point; either way on this thread's loop.
            std::stop_callback on_cancel(cancel, [&ioc, weak = std::weak_ptr<Listener>(listener)] {
                net::post(ioc, [weak] {
                    if (auto l = weak.lock()) l->shutdown();
                });
            });
            listener->start();
            listener.reset();
            for (;;) {
                try {
                    ioc.run();
                    break;
                } catch (...) {  // a handler that threw loses its own connection, not the others
                }
            }
        }
    } catch (...) {  // the io_context could not be built (no descriptors left)
        if (listen_fd >= 0) ::close(listen_fd);
    }
    signals->mark_finished();
}

}  // namespace pellax_core::ws_api
