#include "fuzz_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "pellax_core/log.hpp"

namespace pellax_fuzz {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Reads one request: the head up to the empty line, then Content-Length bytes of body.
bool read_request(int fd, PeerRequest& request) {
    std::string received;
    char buffer[4096];
    std::size_t end_of_head = std::string::npos;
    std::size_t want = 0;
    for (;;) {
        if (end_of_head == std::string::npos) {
            end_of_head = received.find("\r\n\r\n");
            if (end_of_head != std::string::npos) {
                const std::string head = received.substr(0, end_of_head);
                std::string lower = head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                    want = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                }
                const auto sp1 = head.find(' ');
                const auto sp2 = head.find(' ', sp1 + 1);
                request.method = head.substr(0, sp1);
                if (sp1 != std::string::npos) request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
                if (const auto at = lower.find("\r\nsoapaction:"); at != std::string::npos) {
                    const auto line_end = head.find("\r\n", at + 2);
                    std::string value = head.substr(at + 13, line_end - at - 13);
                    if (const auto hash = value.find('#'); hash != std::string::npos) value.erase(0, hash + 1);
                    while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.pop_back();
                    request.action = value;
                }
            }
        }
        if (end_of_head != std::string::npos && received.size() >= end_of_head + 4 + want) {
            request.body = received.substr(end_of_head + 4, want);
            return true;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Not root: a user namespace of our own grants the right to make the network namespace.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) die("unshare (network namespace)");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
        write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) die("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) die("SIOCSIFFLAGS lo");
    ::close(fd);
}

void quiet_logs() {
    spdlog::set_level(spdlog::level::off);
}

std::vector<std::string_view> split_parts(std::string_view data) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = data.find(PART_SEPARATOR);
        parts.push_back(data.substr(0, at));
        if (at == std::string_view::npos) return parts;
        data.remove_prefix(at + PART_SEPARATOR.size());
    }
}

std::string http_answer_for(std::string_view part, int status) {
    if (part.starts_with("HTTP/")) return std::string(part);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n";
    out += "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n";
    out += part;
    return out;
}

struct Peer::State {
    std::mutex mutex;  // guards handler
    Handler handler;
    int listener = -1;
};

Peer& Peer::start(std::uint16_t port) {
    auto* peer = new Peer;  // never destroyed: its thread serves until the process ends
    peer->state_ = new State;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(fd, 64) != 0) die("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    peer->port_ = ntohs(address.sin_port);
    peer->state_->listener = fd;
    std::thread([state = peer->state_] {
        for (;;) {
            const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval limit{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            PeerRequest request;
            if (read_request(client, request)) {
                std::string answer;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->handler) answer = state->handler(request);
                }
                send_all(client, answer);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }).detach();
    return *peer;
}

void Peer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

}  // namespace pellax_fuzz
