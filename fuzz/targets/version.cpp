// The version rule, and the version file of the update server as a loopback peer serves it.
#include <string_view>

#include "fuzz_support.hpp"
#include "pellax_core/update.hpp"
#include "pellax_core/version.hpp"

namespace update = pellax_core::update;

namespace {
pellax_fuzz::Peer* peer = nullptr;
std::string base;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::enter_private_network();
    pellax_fuzz::quiet_logs();
    peer = &pellax_fuzz::Peer::start(0);
    base = "http://127.0.0.1:" + std::to_string(peer->port()) + "/updates/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)update::version_key(text);
    peer->set_handler([&](const pellax_fuzz::PeerRequest&) { return pellax_fuzz::http_answer_for(text); });
    const auto info = update::check_update(base);
    (void)update::to_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    (void)update::installer_file_name(info.url);
    return 0;
}
