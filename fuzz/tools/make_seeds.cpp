// Writes the seed inputs that come from the speaker simulator: its answers in the shapes the fuzz targets read
// (raw HTTP answers, SOAP bodies as parts, DIDL-Lite, topology, Browse pages, SSDP answers).
// Usage: fuzz_make_seeds <corpus folder>. It runs in a network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pellax_core/http.hpp"
#include "pellax_sonos/didl.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace fs = std::filesystem;
namespace device = pellax_sonos::device;
namespace sim = pellax_testing;

namespace {

fs::path out;

void write(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(out / target);
    std::ofstream(out / target / ("sim-" + name), std::ios::binary) << bytes;
}

std::string join(const std::vector<std::string>& parts) {
    std::string all;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) all += pellax_fuzz::PART_SEPARATOR;
        all += parts[i];
    }
    return all;
}

// Every byte of the speaker's answer to one raw request.
std::string raw_exchange(const std::string& ip, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(device::SONOS_PORT);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string soap_request(const std::string& ip, const device::SoapAction& action) {
    const auto body = device::soap_envelope(action.service.urn, action.action, action.arguments);
    return "POST " + std::string(action.service.control_path) + " HTTP/1.1\r\nHost: " + ip +
           ":1400\r\nConnection: close\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" +
           std::string(action.service.urn) + "#" + std::string(action.action) +
           "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string body(const std::string& ip, const device::SoapAction& action) {
    return device::send(ip, action).value_or("");
}

std::string description(const std::string& ip) {
    return pellax_core::http::http_get_text("http://" + ip + ":1400/xml/device_description.xml").value_or("");
}

std::vector<std::string> status_parts(const std::string& ip) {
    return {body(ip, device::action::get_transport_info()), body(ip, device::action::get_position_info()),
            body(ip, device::action::get_volume()),         body(ip, device::action::get_mute()),
            body(ip, device::action::get_media_info()),     description(ip)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    out = argv[1];
    pellax_fuzz::enter_private_network();

    sim::SpeakerSim household;
    auto* a = household.add({.address = "127.0.0.1", .uuid = "RINCON_000E58A0000101400", .room_name = "Kitchen"});
    auto* b = household.add({.address = "127.0.0.2", .uuid = "RINCON_000E58B0000201400", .room_name = "Living Room"});
    auto* c = household.add({.address = "127.0.0.3", .uuid = "RINCON_000E58C0000301400", .room_name = "Bad"});
    if (!a || !b || !c) {
        std::fprintf(stderr, "make_seeds: the simulated speakers could not start\n");
        return 1;
    }
    const std::string ip = a->address();

    // Zone status: standing still, playing, a radio station, following another zone.
    write("soap_status", "stopped", join(status_parts(ip)));
    sim::scenario::playing(*a);
    write("soap_status", "playing", join(status_parts(ip)));
    write("xml", "position-info", body(ip, device::action::get_position_info()));
    write("didl", "track", sim::track_didl(sim::scenario::sample_track()));
    sim::scenario::radio(*a);
    write("soap_status", "radio", join(status_parts(ip)));
    write("xml", "media-info", body(ip, device::action::get_media_info()));
    write("didl", "station-stream", sim::track_didl(sim::scenario::sample_station_stream()));
    sim::scenario::follow(*a, *b);
    write("soap_status", "follower", join(status_parts(ip)));

    // Raw answers for the HTTP reader: plain, chunked, a fault.
    write("http_answer", "description", raw_exchange(ip, "GET /xml/device_description.xml HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n"));
    write("http_answer", "soap", raw_exchange(ip, soap_request(ip, device::action::get_volume())));
    a->answer("GetPositionInfo", {.chunk_size = 64});
    write("http_answer", "chunked", raw_exchange(ip, soap_request(ip, device::action::get_position_info())));
    a->answer("GetMute", {.status = 500});
    write("http_answer", "fault", raw_exchange(ip, soap_request(ip, device::action::get_mute())));
    a->clear_answers();
    write("xml", "description", description(ip));

    // Topology: a group of two, an invisible member, a satellite.
    sim::set_member_role(household, *c, sim::MemberRole::Satellite, b);
    const auto topology = body(ip, device::action::get_zone_group_state());
    write("topology", "group", join({device::xml_text(topology, "ZoneGroupState"), topology, description(ip)}));
    sim::set_member_role(household, *c, sim::MemberRole::Invisible);
    const auto hidden = body(ip, device::action::get_zone_group_state());
    write("topology", "invisible", join({device::xml_text(hidden, "ZoneGroupState"), hidden, description(ip)}));
    write("xml", "zone-group-state", device::xml_text(topology, "ZoneGroupState"));

    // My Sonos: favourites, playlists and each playlist's tracks, in the order an index build asks.
    sim::set_library(household, sim::make_library(3, 2, 3));
    std::vector<std::string> pages = {"track"};
    pages.push_back(body(ip, device::action::browse("FV:2", 0, 100)));
    pages.push_back(body(ip, device::action::browse("SQ:", 0, 100)));
    for (const auto& playlist : pellax_sonos::didl::parse_didl(device::xml_text(pages.back(), "Result")))
        pages.push_back(body(ip, device::action::browse(playlist.id, 0, 100)));
    write("browse", "library", join(pages));
    write("didl", "favorites", device::xml_text(pages[1], "Result"));
    write("didl", "playlists", device::xml_text(pages[2], "Result"));
    write("xml", "browse", pages[1]);

    write("ssdp", "answer", sim::SsdpResponder::answer_for(*a));
    return 0;
}
