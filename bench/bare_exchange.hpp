// The bare references: the least a client can do for a SOAP exchange with a speaker (connect, one write, read
// the answer until the speaker closes, close), and the requests of a zone command and of a poll as the
// product's client writes them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellax_bench {

constexpr std::uint16_t SPEAKER_PORT = 1400;  // the port every speaker listens on

inline void bare_exchange(const std::string& speaker, const std::string& action) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" +
        (action == "Play" ? "<Speed>1</Speed>" : "") + "</u:" + action + "></s:Body></s:Envelope>";
    const std::string req = "POST /MediaRenderer/AVTransport/Control HTTP/1.1\r\nHost: " + speaker + ":" +
                            std::to_string(SPEAKER_PORT) +
                            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                            "\"urn:schemas-upnp-org:service:AVTransport:1#" +
                            action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SPEAKER_PORT);
    inet_pton(AF_INET, speaker.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char answer[4096];
        while (recv(s, answer, sizeof answer, 0) > 0) {
        }
    }
    close(s);
}

// The requests of one poll of a known speaker at `host`, exactly as the product's client writes them.
inline std::vector<std::string> poll_requests(const std::string& host) {
    struct Call {
        const char* path;
        const char* urn;
        const char* action;
        const char* arguments;
    };
    constexpr const char* AV = "urn:schemas-upnp-org:service:AVTransport:1";
    constexpr const char* RC = "urn:schemas-upnp-org:service:RenderingControl:1";
    constexpr const char* AV_PATH = "/MediaRenderer/AVTransport/Control";
    constexpr const char* RC_PATH = "/MediaRenderer/RenderingControl/Control";
    const Call calls[] = {
        {AV_PATH, AV, "GetTransportInfo", "<InstanceID>0</InstanceID>"},
        {AV_PATH, AV, "GetPositionInfo", "<InstanceID>0</InstanceID>"},
        {RC_PATH, RC, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
        {RC_PATH, RC, "GetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
        {AV_PATH, AV, "GetMediaInfo", "<InstanceID>0</InstanceID>"},
    };
    std::vector<std::string> out;
    for (const auto& c : calls) {
        const std::string body = std::string(R"(<?xml version="1.0" encoding="utf-8"?>)") +
                                 R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")" +
                                 R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)" +
                                 "<s:Body><u:" + c.action + R"( xmlns:u=")" + c.urn + R"(">)" + c.arguments +
                                 "</u:" + c.action + "></s:Body></s:Envelope>";
        out.push_back(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUser-Agent: Vannodore-Pellax\r\nConnection: close\r\n"
                      "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" +
                      c.urn + "#" + c.action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    }
    return out;
}

// One exchange of a bare poll: connect, one write, read until the peer closes, close. False when any step
// failed or nothing came back.
inline bool bare_poll_exchange(const sockaddr_in& to, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[16384];
    std::size_t got = 0;
    while (ok) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok && got > 0;
}

// The address of the speaker at `ip`.
inline sockaddr_in speaker_address(const std::string& ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SPEAKER_PORT);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    return to;
}

}  // namespace pellax_bench
