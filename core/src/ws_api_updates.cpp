// What changed since the last publication, sent to each subscribed client as one "update" message; a
// client's own level moves are not echoed back to it for MOVE_HOLD.
#include "pellax_core/ws_api_detail.hpp"
#include "pellax_core/ws_api_json.hpp"

namespace pellax_core::ws_api {
namespace {

using nlohmann::json;

bool is_level_field(std::string_view field) {
    return field == "fader" || field == "_volume" || field == "_percent";
}

bool covers(std::string_view subscription, std::string_view path) {
    if (path == subscription) return true;
    return path.size() > subscription.size() && path.starts_with(subscription) &&
           path[subscription.size()] == '/';
}

}  // namespace

std::vector<FaderChange> diff_faders(const json& fresh, const json& published) {
    std::vector<FaderChange> changes;
    for (auto fader = fresh.begin(); fader != fresh.end(); ++fader) {
        if (!fader->is_object()) continue;
        const json* before = nullptr;
        if (const auto it = published.find(fader.key()); it != published.end() && it->is_object())
            before = &*it;
        for (auto field = fader->begin(); field != fader->end(); ++field) {
            if (before) {
                const auto old = before->find(field.key());
                if (old != before->end() && strict_equal(*old, field.value())) continue;
            }
            changes.push_back(
                FaderChange{std::string(FADERS_PREFIX) + fader.key() + "/" + field.key(), field.value()});
        }
    }
    return changes;
}

bool hold_allows(const WsClient& client, const FaderChange& change, Clock::time_point now) {
    const auto target = parse_fader_field_path(change.path);
    if (!target || !is_level_field(target->second)) return true;
    const auto it = client.move_hold.find(target->first);
    if (it == client.move_hold.end()) return true;
    const auto elapsed = now < it->second ? Clock::duration::zero() : now - it->second;
    return elapsed >= MOVE_HOLD;
}

std::vector<FaderChange> changes_for_client(const std::vector<FaderChange>& changes, const WsClient& client,
                                            Clock::time_point now) {
    std::vector<FaderChange> mine;
    for (const auto& change : changes) {
        bool wanted = false;
        for (const auto& subscription : client.subscriptions) {
            if (covers(subscription, change.path)) {
                wanted = true;
                break;
            }
        }
        if (wanted && hold_allows(client, change, now)) mine.push_back(change);
    }
    return mine;
}

json merge_update_payload(const std::vector<FaderChange>& changes) {
    json root = json::object();
    for (const auto& change : changes) {
        std::string_view rest = change.path;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        json* node = &root;
        while (true) {
            const std::size_t slash = rest.find('/');
            const std::string segment(rest.substr(0, slash));
            if (slash == std::string_view::npos) {
                (*node)[segment] = change.value;
                break;
            }
            json& next = (*node)[segment];
            if (!next.is_object()) next = json::object();
            node = &next;
            rest.remove_prefix(slash + 1);
        }
    }
    return root;
}

void publish_updates(WsApiServer& server, const json& fresh, Clock::time_point now) {
    std::lock_guard clients_lock(server.clients_mutex);
    if (server.clients.empty()) return;  // nobody to tell: the next listener hears everything that differs
    std::vector<FaderChange> changes;
    {
        std::lock_guard published_lock(server.published_mutex);
        changes = diff_faders(fresh, server.published);
        if (changes.empty()) return;
        server.published = fresh;
    }
    for (auto& [id, client] : server.clients) {
        if (client.subscriptions.empty() || !client.outbox) continue;
        const auto mine = changes_for_client(changes, client, now);
        if (mine.empty()) continue;
        nlohmann::ordered_json message = nlohmann::ordered_json::object();
        message["method"] = "update";
        message["payload"] = nlohmann::ordered_json(merge_update_payload(mine));
        client.outbox->push(dump_compact(message));
    }
}

}  // namespace pellax_core::ws_api
