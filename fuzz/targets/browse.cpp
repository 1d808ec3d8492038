// The My Sonos index built through a speaker on 127.0.0.1:1400: part 0 is the search text, the following
// parts answer the Browse requests in the order they come (favourites, playlists, each playlist's tracks); a
// request beyond the last part answers 500.
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_sonos/library.hpp"
#include "pellax_sonos/soap.hpp"

namespace library = pellax_sonos::library;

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
    std::size_t browsed = 0;
    peer->set_handler([&](const pellax_fuzz::PeerRequest& r) {
        if (r.action == "Browse" && ++browsed < parts.size()) return pellax_fuzz::http_answer_for(parts[browsed]);
        return pellax_fuzz::http_answer_for("", 500);
    });
    library::Library lib;
    const auto index = lib.my_sonos_index("127.0.0.1", true);
    if (!index) return 0;
    for (const auto& row : library::search_index(*index, parts[0], 0))
        (void)pellax_sonos::didl::browse_item_json(row).dump();
    return 0;
}
