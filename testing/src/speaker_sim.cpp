// Transport of the speaker simulator: listeners, one coroutine per connection, fault injection on the way
// out.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <random>

#include "speaker_sim_model.hpp"

namespace pellax_testing {

using namespace sim_detail;
using asio::ip::tcp;

namespace {

constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;
constexpr std::size_t MAX_REQUEST_BODY = 16 * 1024 * 1024;
constexpr std::size_t STREAM_BLOCK = 64 * 1024;
// Automatic addresses: 127.1.x.y with y in 1..254, so 256 * 254 candidates.
constexpr std::uint32_t AUTO_ADDRESSES = 256 * 254;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> header(std::string_view head, std::string_view name) {
    std::string wanted = lower_ascii(name);
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        auto end = head.find('\n', pos + 1);
        auto line =
            head.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && lower_ascii(trim(line.substr(0, colon))) == wanted)
            return std::string(trim(line.substr(colon + 1)));
        pos = end;
    }
    return std::nullopt;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string response_head(int status, std::string_view content_type, std::uint64_t length, bool chunked) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Server: Linux UPnP/1.0 Pellax-Sim/1.0\r\nConnection: close\r\n\r\n";
    return head;
}

std::string chunk_body(std::string_view body, std::size_t size) {
    std::string out;
    char hex[32];
    for (std::size_t i = 0; i < body.size(); i += size) {
        auto piece = body.substr(i, size);
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        out += hex;
        out += piece;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

bool is_soap_path(std::string_view path) {
    return path.ends_with("/Control");
}

// Everything one answer needs, decided under the household lock.
struct Plan {
    std::string bytes;  // head and body (for oversize: the head only)
    Answer answer;
};

Plan plan_answer(Household& h, SpeakerData& sp, const ParsedRequest& req, std::string_view key) {
    std::lock_guard guard(h.lock);
    Plan plan;
    auto chosen = sp.answers.end();
    for (auto it = sp.answers.begin(); it != sp.answers.end(); ++it) {
        if (it->first == key) {
            chosen = it;
            break;
        }
        if (it->first == ANY_REQUEST && chosen == sp.answers.end()) chosen = it;
    }
    if (chosen != sp.answers.end()) {
        plan.answer = chosen->second;
        if (chosen->second.times > 0 && --chosen->second.times == 0) sp.answers.erase(chosen);
    }
    const Answer& a = plan.answer;
    if (a.raw) {
        plan.bytes = *a.raw;
        return plan;
    }
    // A refused request changes nothing; any other runs the model even when its answer is then replaced.
    bool refused = a.status != 0 && (a.status < 200 || a.status > 299);
    Reply reply;
    if (refused) {
        reply = is_soap_path(req.path) ? upnp_fault(501) : Reply{a.status, "text/html", ""};
        reply.status = a.status;
    } else {
        reply = model_reply(h, sp, req);
        if (a.status) reply.status = a.status;
    }
    if (a.body) reply.body = *a.body;
    if (a.oversize) {
        plan.bytes = response_head(reply.status, reply.content_type, a.oversize, false);
    } else if (a.chunk_size) {
        plan.bytes =
            response_head(reply.status, reply.content_type, 0, true) + chunk_body(reply.body, a.chunk_size);
    } else {
        plan.bytes = response_head(reply.status, reply.content_type, reply.body.size(), false) + reply.body;
    }
    return plan;
}

// Writes `data` under the plan's drop and trickle rules; false once the connection should end.
asio::awaitable<bool> send(Connection& c, std::string_view data, const Answer& a, std::uint64_t& sent) {
    while (!data.empty()) {
        if (sent >= a.drop_after) co_return false;
        std::size_t n = std::min<std::uint64_t>(data.size(), a.drop_after - sent);
        if (a.trickle.count() > 0) {
            n = std::min(n, std::max<std::size_t>(a.trickle_bytes, 1));
            c.timer.expires_after(a.trickle);
            auto [ec] = co_await c.timer.async_wait(use_tuple);
            if (ec) co_return false;
        }
        auto [ec, written] = co_await asio::async_write(c.socket, asio::buffer(data.data(), n), use_tuple);
        if (ec) co_return false;
        sent += written;
        data.remove_prefix(written);
    }
    co_return sent < a.drop_after;
}

// Waits until the client closes (or the simulator ends the connection).
asio::awaitable<void> drain(Connection& c) {
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> serve(Household* h, SpeakerData* sp, std::shared_ptr<Connection> c) {
    std::string in;
    std::size_t head_end = std::string::npos;
    char buf[16384];
    while (head_end == std::string::npos) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
        in.append(buf, n);
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos && in.size() > MAX_REQUEST_HEAD) {
            auto bytes = response_head(431, "", 0, false);
            co_await asio::async_write(c->socket, asio::buffer(bytes), use_tuple);
            co_return;
        }
    }
    Request rec;
    rec.address = sp->address;
    rec.head = in.substr(0, head_end);
    std::string_view request_line = std::string_view(rec.head).substr(0, rec.head.find("\r\n"));
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 != std::string_view::npos) {
        rec.method = request_line.substr(0, sp1);
        rec.path = request_line.substr(
            sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    }
    std::size_t length = 0;
    if (auto cl = header(rec.head, "content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (length > MAX_REQUEST_BODY) {
        auto bytes = response_head(413, "", 0, false);
        co_await asio::async_write(c->socket, asio::buffer(bytes), use_tuple);
        co_return;
    }
    rec.body = in.substr(head_end + 4);
    while (rec.body.size() < length) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        rec.body.append(buf, n);
    }
    if (rec.body.size() > length) rec.body.resize(length);
    if (auto sa = header(rec.head, "soapaction")) {
        std::string_view v = *sa;
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        rec.soap_action = v;
        if (auto hash = v.find('#'); hash != std::string_view::npos) rec.action = v.substr(hash + 1);
    }
    rec.at = Clock::now();

    ParsedRequest req{rec.method, rec.path, rec.soap_action, rec.body};
    std::function<void(const Request&)> observer;
    {
        std::lock_guard guard(h->lock);
        if (h->keep_log) h->log.push_back(rec);
        observer = h->observer;
    }
    if (observer) observer(rec);

    auto plan = plan_answer(*h, *sp, req, rec.action.empty() ? std::string_view(rec.path) : rec.action);
    const Answer& a = plan.answer;
    if (a.delay.count() > 0) {
        c->timer.expires_after(a.delay);
        auto [ec] = co_await c->timer.async_wait(use_tuple);
        if (ec) co_return;
    }
    if (a.hang) {
        co_await drain(*c);
        co_return;
    }
    std::uint64_t sent = 0;
    bool go_on = co_await send(*c, plan.bytes, a, sent);
    if (go_on && a.oversize) {
        // Generated on the fly: the simulator never holds an oversized body.
        std::string block(STREAM_BLOCK, 'x');
        for (std::uint64_t left = a.oversize; go_on && left > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            go_on = co_await send(*c, std::string_view(block).substr(0, n), a, sent);
            left -= n;
        }
    }
    boost::system::error_code ignored;
    if (!go_on && a.reset) {
        c->socket.set_option(tcp::socket::linger(true, 0), ignored);  // closing now sends RST
        c->socket.close(ignored);
        co_return;
    }
    if (go_on && a.keep_open) co_await drain(*c);
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(Household* h, SpeakerData* sp, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            if (!acceptor->is_open() || h->stopping) co_return;
            continue;  // a transient accept failure: keep listening
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        h->connections.insert(c);
        asio::co_spawn(h->io, serve(h, sp, c), [h, c](std::exception_ptr) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
            h->connections.erase(c);
        });
    }
}

// Runs `f` on the I/O thread and waits for it (inline when already there).
template <typename F>
auto on_io(Household& h, F f) -> decltype(f()) {
    if (h.io.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(h.io, [&task] { task(); });
    return result.get();
}

// Binds address:1400 and starts accepting; I/O thread only.
bool listen(Household& h, SpeakerData& sp) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(sp.address, ec);
    if (ec) return false;
    auto acceptor = std::make_shared<tcp::acceptor>(h.io);
    tcp::endpoint endpoint(address, SPEAKER_PORT);
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return false;
    // Lets a new run bind while old connections of an earlier one linger in TIME_WAIT; a live listener still
    // makes bind fail, so two simulators never share an address.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return false;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    sp.acceptor = acceptor;
    asio::co_spawn(h.io, accept_loop(&h, &sp, acceptor), asio::detached);
    return true;
}

void stop_listening(SpeakerData& sp) {
    if (!sp.acceptor) return;
    boost::system::error_code ignored;
    sp.acceptor->close(ignored);
    sp.acceptor.reset();
}

// Never hands out the same automatic address twice in one process, so caches keyed by address (the product's
// uuid cache) never see two speakers at one address; other processes are avoided by the failing bind.
std::string next_auto_address() {
    static std::atomic<std::uint32_t> counter{std::random_device{}() % AUTO_ADDRESSES};
    std::uint32_t n = counter.fetch_add(1) % AUTO_ADDRESSES;
    return "127.1." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
}

}  // namespace

// --- Speaker

std::string Speaker::location() const {
    return "http://" + address_ + ":" + std::to_string(SPEAKER_PORT) + "/xml/device_description.xml";
}

SpeakerState Speaker::state() const {
    std::lock_guard guard(household_->lock);
    SpeakerState s = data_->state;
    s.position_ms = position_now(*data_, Clock::now());
    return s;
}

void Speaker::update(const std::function<void(SpeakerState&)>& change) {
    std::lock_guard guard(household_->lock);
    auto now = Clock::now();
    data_->state.position_ms = position_now(*data_, now);
    change(data_->state);
    data_->playing_since.reset();
    set_transport_state(*data_, data_->state.transport_state, now);
}

void Speaker::answer(std::string_view key, Answer a) {
    std::lock_guard guard(household_->lock);
    auto& list = data_->answers;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
    if (it != list.end())
        it->second = std::move(a);
    else
        list.emplace_back(std::string(key), std::move(a));
}

void Speaker::clear_answers() {
    std::lock_guard guard(household_->lock);
    data_->answers.clear();
}

std::vector<Request> Speaker::requests() const {
    std::lock_guard guard(household_->lock);
    std::vector<Request> out;
    for (const auto& r : household_->log)
        if (r.address == address_) out.push_back(r);
    return out;
}

std::vector<std::string> Speaker::actions() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.action.empty() ? r.path : r.action);
    return out;
}

void Speaker::clear_requests() {
    std::lock_guard guard(household_->lock);
    std::erase_if(household_->log, [&](const Request& r) { return r.address == address_; });
}

bool Speaker::set_online(bool online) {
    return on_io(*household_, [this, online] {
        if (!online) {
            stop_listening(*data_);
            return true;
        }
        return data_->acceptor ? true : listen(*household_, *data_);
    });
}

// --- SpeakerSim

SpeakerSim::SpeakerSim() : household_(std::make_unique<Household>()) {
    auto& h = *household_;
    h.work.emplace(h.io.get_executor());
    h.thread = std::thread([&h] { h.io.run(); });
}

SpeakerSim::~SpeakerSim() {
    auto& h = *household_;
    // Close everything on the I/O thread; the coroutines then end by themselves and run() returns.
    asio::post(h.io, [&h] {
        h.stopping = true;
        for (auto& sp : h.speakers) stop_listening(*sp);
        for (auto& c : h.connections) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
            c->timer.cancel();
        }
        h.work.reset();
    });
    h.thread.join();
}

Speaker* SpeakerSim::add(const SpeakerOptions& options) {
    auto& h = *household_;
    auto data = std::make_unique<SpeakerData>();
    SpeakerData* sp = data.get();
    // Runs on the I/O thread, so no connection is served before the speaker is complete.
    return on_io(h, [&]() -> Speaker* {
        bool ok = false;
        if (!options.address.empty()) {
            sp->address = options.address;
            ok = listen(h, *sp);
        }
        for (std::uint32_t tries = 0; options.address.empty() && !ok && tries < AUTO_ADDRESSES; ++tries) {
            sp->address = next_auto_address();
            ok = listen(h, *sp);
        }
        if (!ok) return nullptr;
        sp->uuid = options.uuid.empty() ? default_uuid(sp->address) : options.uuid;
        std::lock_guard guard(h.lock);
        sp->state.udn = "uuid:" + sp->uuid;
        sp->state.room_name = options.room_name.empty() ? "Room " + sp->address : options.room_name;
        h.handles.push_back(std::unique_ptr<Speaker>(new Speaker(&h, sp, sp->address, sp->uuid)));
        h.speakers.push_back(std::move(data));
        return h.handles.back().get();
    });
}

std::vector<Speaker*> SpeakerSim::speakers() const {
    std::lock_guard guard(household_->lock);
    std::vector<Speaker*> out;
    for (auto& s : household_->handles) out.push_back(s.get());
    return out;
}

Speaker* SpeakerSim::find(std::string_view address) const {
    std::lock_guard guard(household_->lock);
    for (auto& s : household_->handles)
        if (s->address() == address) return s.get();
    return nullptr;
}

std::vector<Request> SpeakerSim::requests() const {
    std::lock_guard guard(household_->lock);
    return household_->log;
}

void SpeakerSim::clear_requests() {
    std::lock_guard guard(household_->lock);
    household_->log.clear();
}

void SpeakerSim::keep_requests(bool keep) {
    std::lock_guard guard(household_->lock);
    household_->keep_log = keep;
    if (!keep) household_->log.clear();
}

void SpeakerSim::set_request_observer(std::function<void(const Request&)> observer) {
    std::lock_guard guard(household_->lock);
    household_->observer = std::move(observer);
}

}  // namespace pellax_testing
