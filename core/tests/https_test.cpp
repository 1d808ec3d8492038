#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "http_detail.hpp"
#include "pellax_core/http.hpp"
#include "pellax_testing/time_scale.hpp"
#include "pellax_testing/tls_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pellax_core::http;
using pellax_testing::CertFiles;
using pellax_testing::http_reply;
using pellax_testing::Reply;
using pellax_testing::TestHttpServer;
using pellax_testing::TestPki;

class Https : public testing::Test {
  protected:
    void SetUp() override {
        pki_ = TestPki::create();
        ASSERT_TRUE(pki_);
        pki_->trust_in_process();
    }

    std::unique_ptr<TestHttpServer> serve(const CertFiles& cert, std::string address = "127.0.0.1") {
        auto server = TestHttpServer::start({.tls = cert, .address = std::move(address)});
        EXPECT_TRUE(server);
        if (server) server->set_reply(http_reply(200, "secret"));
        return server;
    }

    static std::optional<HttpResponse> get(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
        return http_request("GET", url, std::nullopt, {}, timeout);
    }

    // "https://localhost:<port>/", served on the address "localhost" resolves to first (only the first is
    // tried).
    std::pair<std::unique_ptr<TestHttpServer>, std::string> serve_localhost(const CertFiles& cert) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo("localhost", nullptr, &hints, &list) != 0) return {};
        char host[NI_MAXHOST] = {};
        getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        freeaddrinfo(list);
        auto server = serve(cert, host);
        const std::string url = server ? "https://localhost:" + std::to_string(server->port()) + "/" : "";
        return {std::move(server), url};
    }

    std::unique_ptr<TestPki> pki_;
};

TEST_F(Https, VerifiesChainNameAndValidity) {
    struct Case {
        const char* name;
        const CertFiles& cert;
        bool ok;
    };
    const Case cases[] = {
        {"good, IP name", pki_->localhost(), true},
        {"name mismatch", pki_->wrong_host(), false},
        {"untrusted issuer", pki_->untrusted(), false},
        {"expired", pki_->expired(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.cert);
        ASSERT_TRUE(server);
        const auto response = get(server->url("/x"));
        ASSERT_EQ(response.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "secret");
        }
        // A refused certificate means nothing was sent.
        EXPECT_EQ(server->requests().size(), c.ok ? 1u : 0u);
        EXPECT_EQ(server->connections(), 1u);
    }
}

TEST_F(Https, DnsNameIsCheckedAgainstTheCertificate) {
    auto [good, good_url] = serve_localhost(pki_->localhost());
    ASSERT_TRUE(good);
    EXPECT_EQ(http_get_text(good_url), "secret");
    EXPECT_EQ(good->requests().at(0).header("host"), "localhost");

    auto [wrong, wrong_url] = serve_localhost(pki_->wrong_host());
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(http_get_text(wrong_url));
    EXPECT_TRUE(wrong->requests().empty());
}

TEST_F(Https, TrustFromCertDirOnly) {
    const auto dir = pki_->dir() / "trust-dir";
    std::filesystem::create_directory(dir);
    // A plain file name: no hashed links are needed.
    std::filesystem::copy_file(pki_->ca_cert(), dir / "our-ca.txt");
    std::filesystem::copy_file(pki_->localhost().key, dir / "not-a-cert.pem");
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", ("/nonexistent-dir:" + dir.string()).c_str(), 1);
    auto server = serve(pki_->localhost());
    ASSERT_TRUE(server);
    EXPECT_TRUE(http_probe(server->url()));

    // With the variables pointing elsewhere, the test CA is no longer trusted: the system store is replaced,
    // and the built-in roots do not hold it.
    ::setenv("SSL_CERT_DIR", (pki_->dir() / "empty").c_str(), 1);
    EXPECT_FALSE(http_probe(server->url()));
}

// An HTTPS answer is complete only after a proper TLS close or a read time-out.
TEST_F(Https, EndOfAnswer) {
    auto server = serve(pki_->localhost());
    ASSERT_TRUE(server);

    Reply abort = http_reply(200, "cut");
    abort.end = Reply::End::abort;  // TCP close without close_notify
    server->set_reply(abort);
    EXPECT_FALSE(get(server->url()));

    Reply kept = http_reply(200, "kept");
    kept.end = Reply::End::keep_open;
    server->set_reply(kept);
    const auto response = get(server->url(), 300ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "kept");

    server->set_reply(pellax_testing::chunked_reply(200, {"se", "cret"}));
    EXPECT_EQ(http_get_bytes(server->url()).bytes, "secret");
}

TEST_F(Https, SchemeAndPeerMismatch) {
    auto tls_server = serve(pki_->localhost());
    ASSERT_TRUE(tls_server);
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(tls_server->port()) + "/";
    EXPECT_FALSE(get(plain_url));  // a TLS server answers an HTTP request with no HTTP head

    auto plain_server = TestHttpServer::start();
    ASSERT_TRUE(plain_server);
    const std::string tls_url = "https://127.0.0.1:" + std::to_string(plain_server->port()) + "/";
    EXPECT_FALSE(get(tls_url, 500ms));  // the plain server waits for a head that never comes
}

// The deadline of the whole call covers the handshake as well as the answer: neither a server that trickles
// its half of the handshake nor one that trickles the answer holds the call past it.
TEST_F(Https, TricklesEndAtTheDeadline) {
    auto tls_server = serve(pki_->localhost());
    Reply answer;
    answer.bytes = "HTTP/1.1 200 OK\r\n\r\n" + std::string(400, 'x');
    answer.piece = 1;
    answer.pause = 100ms;
    tls_server->set_reply(answer);

    // A TLS record header announcing a full record, then a byte every 100 ms.
    auto plain_server = TestHttpServer::start();
    ASSERT_TRUE(plain_server);
    Reply hello;
    hello.bytes = std::string("\x16\x03\x03\x40\x00", 5) + std::string(400, '\x01');
    hello.piece = 1;
    hello.pause = 100ms;
    hello.read_request = false;
    plain_server->set_reply(hello);

    for (const std::string& url :
         {tls_server->url("/"), "https://127.0.0.1:" + std::to_string(plain_server->port()) + "/"}) {
        SCOPED_TRACE(url);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(get(url, 300ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  exchange_limits(300ms).total + pellax_testing::scaled(2s));
    }
}

// A host that is neither a DNS name nor an IP literal is refused before anything is sent.
TEST_F(Https, ServerNameMustBeADnsNameOrAnAddress) {
    for (const char* name : {"bad_host!", "-lead.example", "a..b", "", "localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const bool acceptable =
            std::string_view(name) == "localhost" || std::string_view(name) == "127.0.0.1";
        detail::Pace quick(100ms, {});
        EXPECT_FALSE(detail::tls_stream(detail::UniqueFd(sv[0]), name,
                                        quick));  // no server: no handshake either way
        char byte = 0;
        // An acceptable name gets as far as the ClientHello; a refused one sends not a byte.
        EXPECT_EQ(::recv(sv[1], &byte, 1, MSG_DONTWAIT) == 1, acceptable);
        ::close(sv[1]);
    }
}

// Reading the system's roots must not hand a descriptor to a program that another thread starts meanwhile.
// A FIFO as the certificate file keeps the reader's descriptor open until this test writes to it.
TEST_F(Https, RootFilesAreReadCloseOnExec) {
    const std::filesystem::path fifo = pki_->dir() / "roots.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct stat wanted {};
    ASSERT_EQ(::stat(fifo.c_str(), &wanted), 0);
    ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
    auto roots = std::async(std::launch::async, [] { return trusted_roots(); });
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    ASSERT_GE(writer, 0);
    int readers = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (fd == writer || ::fstat(fd, &info) != 0 || info.st_dev != wanted.st_dev ||
            info.st_ino != wanted.st_ino)
            continue;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        ++readers;
    }
    EXPECT_EQ(readers, 1);
    ::close(writer);
    EXPECT_EQ(roots.get().size(), BUILTIN_ROOTS.size());
    pki_->trust_in_process();
}

TEST_F(Https, TrustedRootsListBuiltInThenSystem) {
    ASSERT_GT(BUILTIN_ROOTS.size(), 100u);
    for (const std::string_view der : BUILTIN_ROOTS) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        EXPECT_NE(X509_check_ca(cert), 0);
        X509_free(cert);
    }
    const auto roots = trusted_roots();  // SSL_CERT_FILE names the test CA only
    ASSERT_EQ(roots.size(), BUILTIN_ROOTS.size() + 1);
    EXPECT_EQ(roots.front(), BUILTIN_ROOTS.front());
}

}  // namespace
