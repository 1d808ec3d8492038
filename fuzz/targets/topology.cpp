// The household topology: ZoneGroupState as text, the same through a speaker's SOAP answer on
// 127.0.0.1:1400, and the room-name fallback from its device description. Parts: the ZoneGroupState text, the
// GetZoneGroupState answer, the device description.
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_sonos/discovery.hpp"
#include "pellax_sonos/soap.hpp"

namespace discovery = pellax_sonos::discovery;

namespace {
pellax_fuzz::Peer* peer = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::enter_private_network();
    pellax_fuzz::quiet_logs();
    peer = &pellax_fuzz::Peer::start(pellax_sonos::device::SONOS_PORT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellax_fuzz::split_parts({reinterpret_cast<const char*>(data), size});
    for (const auto& zone : discovery::parse_zone_group_state(parts[0])) {
        (void)discovery::zone_info_json(zone).dump();
        if (zone.name.empty() || zone.ip.empty()) __builtin_trap();
    }
    if (parts.size() < 2) return 0;
    peer->set_handler([&](const pellax_fuzz::PeerRequest& r) {
        if (r.action == "GetZoneGroupState") return pellax_fuzz::http_answer_for(parts[1]);
        if (r.path == "/xml/device_description.xml" && parts.size() > 2)
            return pellax_fuzz::http_answer_for(parts[2]);
        return pellax_fuzz::http_answer_for("", 500);
    });
    (void)discovery::zone_group_state("127.0.0.1");
    (void)discovery::room_name("127.0.0.1");
    return 0;
}
