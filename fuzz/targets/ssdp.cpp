// One SSDP answer datagram, as the search loop hands it over (at most SSDP_BUFFER bytes).
#include <algorithm>
#include <string_view>

#include "pellax_sonos/discovery.hpp"

namespace discovery = pellax_sonos::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), std::min(size, discovery::SSDP_BUFFER));
    if (const auto host = discovery::location_host(datagram)) {
        // The host never carries what would end it in a URL.
        if (host->empty() || host->find('/') != std::string::npos || host->find(':') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
