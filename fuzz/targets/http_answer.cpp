// The HTTP client's answer reader: status line, head, chunked body, as a loopback peer sends the input.
#include <chrono>

#include "fuzz_support.hpp"
#include "pellax_core/http.hpp"

namespace http = pellax_core::http;

namespace {
pellax_fuzz::Peer* peer = nullptr;
std::string url;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::enter_private_network();
    pellax_fuzz::quiet_logs();
    peer = &pellax_fuzz::Peer::start(0);
    url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/x";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    peer->set_handler([&](const pellax_fuzz::PeerRequest&) { return answer; });
    const auto response = http::http_request("GET", url, std::nullopt, {}, std::chrono::seconds(2));
    if (response) {
        (void)http::header_value(*response, "content-type");
        (void)http::header_value(*response, "transfer-encoding");
    }
    // The same bytes read as a body by the pieces the reader is made of.
    (void)http::is_chunked(answer);
    (void)http::decode_chunked(answer);
    return 0;
}
