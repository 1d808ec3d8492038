#include "pellax_core/ws_api_detail.hpp"

namespace pellax_core::ws_api {

void emit_api_event(const ApiEmitter& emitter, const std::string& event,
                    const nlohmann::json& payload) noexcept {
    if (!emitter.emit) return;
    try {
        emitter.emit(event, payload);
    } catch (...) {  // the page missing an event is not the surface's problem
    }
}

bool Outbox::push(std::string text) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + text.size() > OUTBOX_MAX_BYTES) {
        overflowed_ = true;
        closed_ = true;
        queue_.clear();
        bytes_ = 0;
        if (wake_) wake_();
        return false;
    }
    bytes_ += text.size();
    queue_.push_back(std::make_shared<const std::string>(std::move(text)));
    if (wake_) wake_();
    return true;
}

std::shared_ptr<const std::string> Outbox::pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return nullptr;
    auto text = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= text->size();
    return text;
}

std::size_t Outbox::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool Outbox::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

bool Outbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Outbox::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void Outbox::close() {
    std::function<void()> released;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        bytes_ = 0;
        released = std::move(wake_);
        wake_ = nullptr;
    }
}

std::shared_ptr<WsApiServer> new_ws_api_server(double top_db, const std::string& token,
                                               Clock::time_point now) {
    auto server = std::make_shared<WsApiServer>();
    server->token = token;
    server->started_at = now;
    server->top_db = top_db;
    return server;
}

std::optional<std::uint32_t> register_client(WsApiServer& server, std::shared_ptr<Outbox> outbox) {
    std::lock_guard lock(server.clients_mutex);
    if (server.clients.size() >= MAX_CLIENTS) return std::nullopt;
    const std::uint32_t id = server.next_client_id.fetch_add(1);
    WsClient client;
    client.outbox = std::move(outbox);
    server.clients.emplace(id, std::move(client));
    return id;
}

void remove_client(WsApiServer& server, std::uint32_t id) {
    std::shared_ptr<Outbox> outbox;
    {
        std::lock_guard lock(server.clients_mutex);
        const auto it = server.clients.find(id);
        if (it == server.clients.end()) return;
        outbox = std::move(it->second.outbox);
        server.clients.erase(it);
    }
    if (outbox) outbox->close();
}

}  // namespace pellax_core::ws_api
