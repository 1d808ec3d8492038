// Zone discovery: the household's group topology from one speaker, found through a known address or an SSDP
// search on every IPv4 interface, with the speakers' room names as the last resort. No state between calls:
// two discoveries may run at once, each with its own sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellax_sonos::discovery {

// One zone; fields in the order of its JSON keys.
struct ZoneInfo {
    std::string name;
    std::string ip;
    std::string uuid;  // empty when found only by its room name
    std::string
        coordinator;  // uuid of the zone leading its group (its own when it leads); empty from room names

    bool operator==(const ZoneInfo&) const = default;
};

// Compact JSON object {name, ip, uuid, coordinator}; invalid UTF-8 replaced so it always serialises.
nlohmann::ordered_json zone_info_json(const ZoneInfo& zone);

inline constexpr std::string_view SSDP_GROUP = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
inline constexpr std::chrono::milliseconds SSDP_READ_TIMEOUT{250};
inline constexpr std::chrono::milliseconds SSDP_MIN_LISTEN{800};
inline constexpr std::size_t SSDP_BUFFER = 2048;
// Most distinct hosts one search keeps: far above any household, and each costs a topology call and maybe a
// room-name request.
inline constexpr std::size_t SSDP_MAX_HOSTS = 256;
// How long one whole discovery may take: no new search, topology call or room-name request starts after it
// (one under way ends within its own HTTP bounds).
inline constexpr std::chrono::seconds DISCOVERY_DEADLINE{30};

// The 126-byte search; its HOST line names the group whatever address it is sent to.
inline constexpr std::string_view M_SEARCH =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:ZonePlayer:1\r\n"
    "\r\n";

// Where the search goes and from which addresses. The program always uses system_env(); tests hand in
// loopback addresses and a responder's port so that nothing leaves the machine.
struct SsdpEnv {
    std::function<std::vector<std::string>()> interfaces;  // IPv4 source addresses, in order
    std::string target_host = std::string(SSDP_GROUP);
    std::uint16_t target_port = SSDP_PORT;
    std::chrono::milliseconds deadline = DISCOVERY_DEADLINE;
};

// ipv4_interfaces() and the SSDP group.
const SsdpEnv& system_env();

// The zones of the household, sorted by name. A seed that gives a topology answers at once; otherwise every
// interface address is searched for `timeout_ms` split among them (at least SSDP_MIN_LISTEN each), the
// answering hosts are asked for their topology in byte order of their addresses, and failing that for their
// room names. All of it within env.deadline. Never fails: nothing found is the empty list.
std::vector<ZoneInfo> find_zones(std::optional<std::string_view> seed, std::uint64_t timeout_ms,
                                 const SsdpEnv& env = system_env());

// The topology as the speaker at `address` reports it; empty for an empty address, no answer, or no usable
// zone.
std::vector<ZoneInfo> zone_group_state(std::string_view address);

// The visible members of every ZoneGroup (a member of nested groups belongs to the nearest one), sorted by
// lower-cased name (stable), neighbours with the same address dropped.
std::vector<ZoneInfo> parse_zone_group_state(std::string_view text);

// Every IPv4 address of an interface that is up, in the system's order, without 127.0.0.0/8. Empty (and a
// warning) when the list cannot be read.
std::vector<std::string> ipv4_interfaces();

// roomName of the speaker's device description; empty on any failure.
std::string room_name(std::string_view address);

// --- Steps of find_zones, public for their tests.

// The listening time per address: timeout / count, raised to SSDP_MIN_LISTEN.
std::chrono::milliseconds listen_budget(std::uint64_t timeout_ms, std::size_t address_count);

// The host of the first usable Location line of one SSDP answer (http:// or https://, host up to the first
// '/' and then the first ':'); absent when no line gives one.
std::optional<std::string> location_host(std::string_view datagram);

// Stable sort by the full Unicode lower-case mapping of the names, compared as bytes.
void sort_by_folded_name(std::vector<ZoneInfo>& zones);

// The distinct hosts (at most SSDP_MAX_HOSTS) that answered a search from each of `addresses` in turn, in
// byte order. No listening goes on past `deadline`.
std::vector<std::string> ssdp_search(
    const std::vector<std::string>& addresses, std::uint64_t timeout_ms, const SsdpEnv& env,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace pellax_sonos::discovery
