// Test fixtures for HTTP and HTTPS clients: a throw-away PKI made with OpenSSL at test time, and a scriptable
// loopback HTTP/HTTPS server.
//
// Typical use:
//
//     auto pki = pellax_testing::TestPki::create();          // CA and leaf certificates in a temporary
//     folder pki->trust_in_process();                                // SSL_CERT_FILE = the test CA, before
//     any thread starts auto server = pellax_testing::TestHttpServer::start({.tls = pki->localhost});
//     server->set_reply(pellax_testing::http_reply(200, "hello"));
//     auto answer = http_get_text(server->url("/x"));        // "https://127.0.0.1:<port>/x"
//     EXPECT_EQ(server->requests().at(0).target, "/x");
//
// The server is only ever bound to a loopback address. Each connection is served on its own thread, so a
// reply that trickles or keeps the connection open never holds up another client; stop() (also run by the
// destructor) wakes every one of them and joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellax_testing {

// A leaf certificate (PEM, leaf only) and its private key (PEM).
struct CertFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A CA and four server certificates, generated in a fresh temporary folder that the destructor removes. Keys
// are EC P-256, so creating one takes milliseconds.
class TestPki {
  public:
    // Absent when OpenSSL or the file system failed.
    static std::unique_ptr<TestPki> create();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The test CA (PEM): the only root that trust_in_process() trusts.
    const std::filesystem::path& ca_cert() const { return ca_cert_; }
    // "localhost", 127.0.0.1 and ::1, signed by the test CA, valid now.
    const CertFiles& localhost() const { return localhost_; }
    // "wrong-host.invalid" only, signed by the test CA, valid now.
    const CertFiles& wrong_host() const { return wrong_host_; }
    // As localhost(), but its validity ended a day ago.
    const CertFiles& expired() const { return expired_; }
    // As localhost(), but signed by a second CA that nobody trusts.
    const CertFiles& untrusted() const { return untrusted_; }

    // Sets SSL_CERT_FILE to ca_cert() and unsets SSL_CERT_DIR, for this process. The environment is not
    // thread-safe: call it before starting servers or other threads.
    void trust_in_process() const;

  private:
    TestPki() = default;
    std::filesystem::path dir_;
    std::filesystem::path ca_cert_;
    CertFiles localhost_, wrong_host_, expired_, untrusted_;
};

// One request as the server received it.
struct HttpRequest {
    std::string raw;     // every byte received on the connection up to the end of the request
    std::string method;  // empty when no complete head arrived
    std::string target;  // the request line's second piece, byte for byte
    std::vector<std::pair<std::string, std::string>>
        headers;       // in order, names and values as sent (values trimmed)
    std::string body;  // Content-Length bytes after the head

    // The value of the first header with this name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
    enum class End {
        close,      // plain: FIN; TLS: close_notify, then FIN
        abort,      // TCP close without TLS close_notify (plain: same as close)
        reset,      // TCP RST
        keep_open,  // keep the connection until the client closes it or the server stops
    };

    std::string bytes;       // sent as they stand: status line, headers, body, or anything at all
    std::size_t filler = 0;  // then this many 'x' bytes, streamed (huge answers are never held in memory)
    // Trickle: when piece > 0, the answer (bytes, then filler) goes out in pieces of this size with `pause`
    // before every piece but the first.
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    std::chrono::milliseconds delay{0};  // wait before the first byte
    End end = End::close;
    // false: answer (or end) at once without reading the request. Only for set_reply(): a handler reads
    // first.
    bool read_request = true;
};

// "HTTP/1.1 <status> <reason>", the header lines, "Content-Length" (unless `content_length` is false), the
// body.
Reply http_reply(int status, std::string_view body = {}, const std::vector<std::string>& header_lines = {},
                 bool content_length = true);
// A chunked answer: "Transfer-Encoding: chunked", one chunk per piece, then the final "0" chunk.
Reply chunked_reply(int status, const std::vector<std::string>& pieces,
                    const std::vector<std::string>& header_lines = {});

struct ServerOptions {
    std::optional<CertFiles> tls{};     // set: HTTPS with this certificate
    std::string address = "127.0.0.1";  // a loopback address ("::1" for IPv6)
    std::uint16_t port = 0;             // 0: an ephemeral port
    int backlog = 16;
};

class TestHttpServer {
  public:
    using Options = ServerOptions;
    using Handler = std::function<Reply(const HttpRequest&)>;

    // Listening on return; absent when the socket or the TLS set-up failed. Answers http_reply(200) until
    // told otherwise.
    static std::unique_ptr<TestHttpServer> start(Options options = {});
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://" or "https://", the address (in brackets for IPv6), ":", the port, then `path`.
    std::string url(std::string_view path = "/") const;

    // Both are safe while clients are connected; a request already being answered keeps its reply.
    void set_handler(Handler handler);
    void set_reply(Reply reply);  // the same reply for every request

    // Requests received so far, in order of arrival (also incomplete ones, with an empty method).
    std::vector<HttpRequest> requests() const;
    // Connections accepted so far, including those that failed the TLS handshake or sent nothing.
    std::size_t connections() const;

    // Closes the listener and every connection, joins every thread. Idempotent.
    void stop();

    struct State;

  private:
    explicit TestHttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace pellax_testing
