// DIDL-Lite rows, their JSON and the speakers' durations.
#include <string_view>

#include "pellax_sonos/didl.hpp"

namespace didl = pellax_sonos::didl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool speaker_metadata = text.find("resMD") != std::string_view::npos;
    for (const auto& row : didl::parse_didl(text)) {
        (void)didl::browse_item_json(row).dump();
        // Metadata made from the entry itself must read back as that one entry.
        if (!speaker_metadata && didl::parse_didl(row.metadata).size() != 1) __builtin_trap();
    }
    (void)didl::hms_to_ms(text.substr(0, 64));
    return 0;
}
