// The simulator's SSDP responder: hears M-SEARCH datagrams (unicast on loopback, or the real multicast search
// inside a test-made network namespace) and answers each with the household's datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pellax_testing/speaker_sim_household.hpp"

namespace pellax_testing {

namespace {

constexpr std::string_view SSDP_GROUP = "239.255.255.250";
constexpr int STOP_CHECK_MS = 50;
constexpr std::size_t MAX_DATAGRAM = 65536;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool wants_zone_players(std::string_view datagram) {
    auto text = lower_ascii(datagram);
    if (!text.starts_with("m-search")) return false;
    return text.find("urn:schemas-upnp-org:device:zoneplayer:1") != std::string::npos ||
           text.find("ssdp:all") != std::string::npos;
}

}  // namespace

SsdpResponder::SsdpResponder(SsdpResponderOptions options) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    bool ok = inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) == 1 &&
              ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    if (ok && !options.multicast_interface.empty()) {
        ip_mreq join{};
        ok = inet_pton(AF_INET, std::string(SSDP_GROUP).c_str(), &join.imr_multiaddr) == 1 &&
             inet_pton(AF_INET, options.multicast_interface.c_str(), &join.imr_interface) == 1 &&
             ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    socklen_t len = sizeof local;
    if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    if (!ok) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(local.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SsdpResponder::~SsdpResponder() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

void SsdpResponder::set_answers(std::vector<std::string> answers, std::chrono::microseconds gap) {
    std::lock_guard guard(lock_);
    answers_ = std::move(answers);
    gap_ = gap;
}

std::string SsdpResponder::answer_for(const Speaker& speaker) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age = 1800\r\nEXT:\r\nLOCATION: " + speaker.location() +
           "\r\nSERVER: Linux UPnP/1.0 Pellax-Sim/1.0\r\nST: "
           "urn:schemas-upnp-org:device:ZonePlayer:1\r\nUSN: uuid:" +
           speaker.uuid() + "::urn:schemas-upnp-org:device:ZonePlayer:1\r\n\r\n";
}

std::vector<SsdpResponder::Received> SsdpResponder::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

void SsdpResponder::run(std::stop_token stop) {
    std::string buffer(MAX_DATAGRAM, '\0');
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, STOP_CHECK_MS) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        std::string datagram(buffer.data(), static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::vector<std::string> answers;
        std::chrono::microseconds gap{0};
        {
            std::lock_guard guard(lock_);
            received_.push_back(Received{text, datagram});
            if (wants_zone_players(datagram)) answers = answers_;
            gap = gap_;
        }
        for (std::size_t i = 0; i < answers.size() && !stop.stop_requested(); ++i) {
            if (i > 0 && gap > std::chrono::microseconds::zero()) std::this_thread::sleep_for(gap);
            ::sendto(fd_, answers[i].data(), answers[i].size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
        }
    }
}

}  // namespace pellax_testing
