// The bare references' SOAP exchange: the Play or Stop request a zone command sends, on a fresh blocking
// connection (connect, write, read the answer until the speaker closes, close), with nothing else around it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

}  // namespace pellax_bench
