// The SOAP answer readers and one zone poll: the input's parts are what a speaker on 127.0.0.1:1400 answers to
// GetTransportInfo, GetPositionInfo, GetVolume, GetMute, GetMediaInfo and its device description (a missing
// part answers 500).
#include <array>
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/status.hpp"

namespace device = pellax_sonos::device;

namespace {

pellax_fuzz::Peer* peer = nullptr;
constexpr std::array<std::string_view, 6> KEYS = {"GetTransportInfo", "GetPositionInfo", "GetVolume",
                                                  "GetMute", "GetMediaInfo", "/xml/device_description.xml"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::enter_private_network();
    pellax_fuzz::quiet_logs();
    peer = &pellax_fuzz::Peer::start(device::SONOS_PORT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pellax_fuzz::split_parts({reinterpret_cast<const char*>(data), size});
    peer->set_handler([&](const pellax_fuzz::PeerRequest& r) {
        const std::string_view key = r.action.empty() ? std::string_view(r.path) : std::string_view(r.action);
        for (std::size_t i = 0; i < KEYS.size() && i < parts.size(); ++i)
            if (KEYS[i] == key) return pellax_fuzz::http_answer_for(parts[i]);
        return pellax_fuzz::http_answer_for("", 500);
    });
    const std::string ip = "127.0.0.1";
    const auto status = device::zone_status(ip);
    (void)device::status_event_to_json({"p1", ip, status});
    (void)device::rc_get_volume(ip);
    (void)device::rc_get_mute(ip);
    return 0;
}
