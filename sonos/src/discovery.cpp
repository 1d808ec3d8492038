#include "pellax_sonos/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "pellax_core/http.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/text.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/unicode.hpp"
#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::discovery {

namespace {

constexpr const char* LOG_TARGET = "pellax_sonos::discovery";
constexpr std::string_view DESCRIPTION_PATH = "/xml/device_description.xml";
constexpr std::string_view HTTP_SCHEME = "http://";
constexpr std::string_view HTTPS_SCHEME = "https://";

using Clock = std::chrono::steady_clock;

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

std::optional<in_addr> ipv4(std::string_view text) {
    in_addr a{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
    return a;
}

// The host of an "http://" or "https://" URL remainder: up to the first '/', then up to the first ':'.
std::string_view url_host(std::string_view rest) {
    rest = rest.substr(0, rest.find('/'));
    return rest.substr(0, rest.find(':'));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// One address of the search: bind, send the search once, listen for the whole budget.
void search_from(const std::string& address, std::chrono::milliseconds budget, Clock::time_point deadline,
                 const sockaddr_in& target, std::set<std::string>& hosts, bool& overflowed) {
    auto source = ipv4(address);
    if (!source) return;
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *source;
    local.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    timeval tv{};
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(SSDP_READ_TIMEOUT).count());
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
    auto sent = ::sendto(s.get(), M_SEARCH.data(), M_SEARCH.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent != static_cast<ssize_t>(M_SEARCH.size())) return;

    auto started = Clock::now();
    char buffer[SSDP_BUFFER];
    while (Clock::now() - started < budget && Clock::now() < deadline) {
        auto n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;  // any other receive error ends this address's listening
        }
        // Linux hands over the first SSDP_BUFFER bytes of a longer datagram; only those are read.
        auto host = location_host(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!host) continue;
        if (hosts.size() < SSDP_MAX_HOSTS || hosts.count(*host))
            hosts.insert(std::move(*host));
        else
            overflowed = true;
    }
}

void log_zones(const std::vector<ZoneInfo>& zones) {
    for (const auto& z : zones) PELLAX_LOG_INFO(LOG_TARGET, "zone '{}' @ {}", z.name, z.ip);
}

}  // namespace

nlohmann::ordered_json zone_info_json(const ZoneInfo& zone) {
    using pellax_core::text::utf8_lossy;
    nlohmann::ordered_json j;
    j["name"] = utf8_lossy(zone.name);
    j["ip"] = utf8_lossy(zone.ip);
    j["uuid"] = utf8_lossy(zone.uuid);
    j["coordinator"] = utf8_lossy(zone.coordinator);
    return j;
}

const SsdpEnv& system_env() {
    static const auto* env = new SsdpEnv{ipv4_interfaces, std::string(SSDP_GROUP), SSDP_PORT};
    return *env;
}

std::vector<std::string> ipv4_interfaces() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        PELLAX_LOG_WARN(LOG_TARGET, "interface enumeration failed: {}", std::strerror(errno));
        return out;
    }
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        auto addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

std::chrono::milliseconds listen_budget(std::uint64_t timeout_ms, std::size_t address_count) {
    // Clamped so that comparing it with clock durations can never overflow.
    constexpr std::uint64_t LONGEST = 24ull * 3600 * 1000;
    auto each = std::min(timeout_ms / std::max<std::size_t>(address_count, 1), LONGEST);
    return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(each)), SSDP_MIN_LISTEN);
}

std::optional<std::string> location_host(std::string_view datagram) {
    std::string text = pellax_core::text::utf8_lossy(datagram);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!ascii_iequals(pellax_core::text::trim_white_space(line.substr(0, colon)), "location")) continue;
        auto value = pellax_core::text::trim_white_space(line.substr(colon + 1));
        std::string_view after;
        if (value.starts_with(HTTP_SCHEME))
            after = value.substr(HTTP_SCHEME.size());
        else if (value.starts_with(HTTPS_SCHEME))
            after = value.substr(HTTPS_SCHEME.size());
        else
            continue;
        auto host = url_host(after);
        if (!host.empty()) return std::string(host);
    }
    return std::nullopt;
}

void sort_by_folded_name(std::vector<ZoneInfo>& zones) {
    std::vector<std::pair<std::string, ZoneInfo>> keyed;
    keyed.reserve(zones.size());
    for (auto& z : zones) keyed.emplace_back(unicode_lower(z.name), std::move(z));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    zones.clear();
    for (auto& [key, z] : keyed) zones.push_back(std::move(z));
}

std::vector<ZoneInfo> parse_zone_group_state(std::string_view text) {
    std::vector<ZoneInfo> zones;
    auto doc = xml::Document::parse(text);
    if (!doc) return zones;
    // One walk: each member belongs to its nearest enclosing group. Households never nest groups, and
    // walking every group's whole subtree would cost the square of the nesting depth.
    std::vector<std::string_view> coordinators;  // of the groups open at this point of the walk
    const auto enter = [&](const xml::Element& e) {
        const auto local = e.local_name();
        if (local == "ZoneGroup") {
            coordinators.push_back(e.attribute("Coordinator").value_or(""));
            return;
        }
        if (local != "ZoneGroupMember" || coordinators.empty()) return;
        if (e.attribute("Invisible") == std::optional<std::string_view>("1")) return;
        auto name = e.attribute("ZoneName").value_or("");
        if (name.empty()) return;
        auto location = e.attribute("Location").value_or("");
        if (!location.starts_with(HTTP_SCHEME)) return;
        auto host = url_host(location.substr(HTTP_SCHEME.size()));
        if (host.empty()) return;
        ZoneInfo z{std::string(name), std::string(host), std::string(e.attribute("UUID").value_or("")), {}};
        z.coordinator = coordinators.back().empty() ? z.uuid : std::string(coordinators.back());
        zones.push_back(std::move(z));
    };
    const auto leave = [&](const xml::Element& e) {
        if (e.local_name() == "ZoneGroup") coordinators.pop_back();
    };
    doc->root().walk(enter, leave);

    sort_by_folded_name(zones);
    std::vector<ZoneInfo> kept;
    kept.reserve(zones.size());
    for (auto& z : zones)
        if (kept.empty() || kept.back().ip != z.ip) kept.push_back(std::move(z));
    return kept;
}

std::vector<ZoneInfo> zone_group_state(std::string_view address) {
    if (address.empty()) return {};
    auto answer = device::send(address, device::action::get_zone_group_state());
    if (!answer) return {};
    return parse_zone_group_state(device::xml_text(*answer, "ZoneGroupState"));
}

std::string room_name(std::string_view address) {
    auto url = device::speaker_url(address, DESCRIPTION_PATH);
    if (!url) return {};
    auto description = pellax_core::http::http_get_text(*url);
    if (!description) return {};
    return device::xml_text(*description, "roomName");
}

std::vector<std::string> ssdp_search(const std::vector<std::string>& addresses, std::uint64_t timeout_ms,
                                     const SsdpEnv& env, Clock::time_point deadline) {
    std::set<std::string> hosts;
    bool overflowed = false;
    auto group = ipv4(env.target_host);
    if (group) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr = *group;
        target.sin_port = htons(env.target_port);
        auto budget = listen_budget(timeout_ms, addresses.size());
        for (const auto& address : addresses) {
            if (Clock::now() >= deadline) break;
            search_from(address, budget, deadline, target, hosts, overflowed);
        }
    }
    if (overflowed)
        PELLAX_LOG_WARN(LOG_TARGET, "SSDP: more than {} hosts answered; the others are ignored",
                        SSDP_MAX_HOSTS);
    return {hosts.begin(), hosts.end()};
}

std::vector<ZoneInfo> find_zones(std::optional<std::string_view> seed, std::uint64_t timeout_ms,
                                 const SsdpEnv& env) {
    const auto deadline =
        Clock::now() + std::clamp<std::chrono::milliseconds>(env.deadline, std::chrono::milliseconds::zero(),
                                                             std::chrono::hours(24));
    const auto out_of_time = [&](std::size_t asked, std::size_t hosts) {
        if (Clock::now() < deadline) return false;
        PELLAX_LOG_WARN(LOG_TARGET, "discovery ran out of time; {} of {} host(s) not asked", hosts - asked,
                        hosts);
        return true;
    };
    if (seed && !seed->empty()) {
        auto zones = zone_group_state(*seed);
        if (!zones.empty()) return zones;
    }

    auto addresses = env.interfaces ? env.interfaces() : std::vector<std::string>{};
    if (addresses.empty()) addresses.emplace_back("0.0.0.0");  // the system then picks the interface
    auto hosts = ssdp_search(addresses, timeout_ms, env, deadline);
    PELLAX_LOG_INFO(LOG_TARGET, "SSDP: {} ZonePlayer address(es) answered", hosts.size());

    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (out_of_time(i, hosts.size())) return {};
        auto zones = zone_group_state(hosts[i]);
        if (!zones.empty()) {
            log_zones(zones);
            return zones;
        }
    }

    std::vector<ZoneInfo> named;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (out_of_time(i, hosts.size())) break;
        const auto& host = hosts[i];
        auto name = room_name(host);
        if (name.empty()) continue;
        if (std::any_of(named.begin(), named.end(), [&](const ZoneInfo& z) { return z.name == name; }))
            continue;
        named.push_back(ZoneInfo{std::move(name), host, {}, {}});
    }
    sort_by_folded_name(named);
    return named;
}

}  // namespace pellax_sonos::discovery
