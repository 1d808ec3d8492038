// One datagram of the UDP remote, as the receive loop hands it over (at most DATAGRAM_MAX bytes).
#include <algorithm>
#include <string_view>

#include "pellax_core/udp.hpp"

namespace udp = pellax_core::udp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, udp::DATAGRAM_MAX));
    if (const auto command = udp::parse_datagram(text)) {
        if ((command->action != "play" && command->action != "stop") || command->player < 1 || command->player > 99)
            __builtin_trap();
        (void)udp::udp_command_to_value(*command).dump();
    }
    return 0;
}
