// TLS for the HTTP client: the trust set, server-name checks and a socket BIO whose writes never raise
// SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "http_detail.hpp"
#include "pellax_core/http.hpp"

namespace pellax_core::http {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// Opened close-on-exec: a program started by another thread meanwhile must not inherit the descriptor
// (std::ifstream opens without O_CLOEXEC).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[16384];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return data;
}

// The DER bytes of every certificate block of a PEM text, each block on its own so that one bad block does
// not hide the rest. Only base64 is decoded here: parsing a certificate costs far more, and most are
// duplicates.
template <typename Sink>
void for_each_pem_cert(std::string_view pem, Sink sink) {
    constexpr std::string_view BEGIN = "-----BEGIN ";
    constexpr std::string_view END = "-----END ";
    std::size_t pos = 0;
    while ((pos = pem.find(BEGIN, pos)) != std::string_view::npos) {
        const std::size_t end = pem.find(END, pos);
        if (end == std::string_view::npos) break;
        const std::size_t line_end = pem.find('\n', end);
        const std::size_t stop = line_end == std::string_view::npos ? pem.size() : line_end + 1;
        const std::string_view block = pem.substr(pos, stop - pos);
        pos = stop;
        BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
            const std::string_view type(name);
            // "TRUSTED CERTIFICATE" carries trust settings after the certificate; d2i_X509_AUX reads both
            // forms.
            if (len > 0 &&
                (type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE")) {
                sink(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
}

template <typename Sink>
void for_each_cert_in_file(const std::filesystem::path& path, Sink sink) {
    if (const auto data = read_file(path)) for_each_pem_cert(*data, sink);
}

// The system's roots: SSL_CERT_FILE and SSL_CERT_DIR replace the system store when either is set.
template <typename Sink>
void for_each_system_root(Sink sink) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    if (!file && !dirs) {
        for_each_cert_in_file(X509_get_default_cert_file(), sink);
        return;
    }
    if (file) for_each_cert_in_file(file, sink);
    if (!dirs) return;
    std::string_view list(dirs);
    while (true) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty()) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_regular_file(ec)) for_each_cert_in_file(it->path(), sink);
            }
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
}

X509Ptr parse_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size())));
}

// The trust set as sink(der, cert): every entry of BUILTIN_ROOTS as it stands (cert null when it does not
// parse), then each system root that parses and is not in the set yet. Duplicates are common
// (SSL_CERT_DIR=/etc/ssl/certs names every root twice, and the system store repeats the built-in list) and
// each would cost a parse.
template <typename Sink>
void for_each_trusted_root(Sink sink) {
    std::unordered_set<std::string> seen;
    for (const std::string_view der : BUILTIN_ROOTS) {
        seen.emplace(der);
        const X509Ptr cert = parse_der(der);
        sink(der, cert.get());
    }
    for_each_system_root([&](std::string_view der) {
        if (!seen.emplace(der).second) return;
        if (const X509Ptr cert = parse_der(der)) sink(der, cert.get());
    });
    ERR_clear_error();
}

// A host name as a TLS server name: labels of letters, digits, '-' and '_', 1..63 bytes, no '-' at a label's
// ends, at most 253 bytes, one trailing dot allowed.
bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    while (true) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

bool is_ip_literal(const std::string& name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a reset peer.
struct BioState {
    int fd = -1;
    detail::Pace* pace = nullptr;
    bool eof = false;
};

int bio_write(BIO* bio, const char* data, int len) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (state->pace->over()) return -1;
    while (true) {
        const ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* out, int len) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    while (true) {
        switch (state->pace->wait_readable(state->fd)) {
            case detail::Pace::Wait::timed_out:
                BIO_set_retry_read(bio);  // SSL_read reports the read time-out as "want read"
                return -1;
            case detail::Pace::Wait::give_up:
                return -1;
            case detail::Pace::Wait::ready:
                break;
        }
        const ssize_t n = ::recv(state->fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n > 0) {
            state->pace->received(static_cast<std::size_t>(n));
            return static_cast<int>(n);
        }
        if (n == 0) {
            state->eof = true;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<BioState*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

// Built once and never changed: a table of the three functions above.
const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellax socket");
        if (m && (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
                  BIO_meth_set_ctrl(m, bio_ctrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

class TlsStream final : public detail::Stream {
  public:
    TlsStream(detail::UniqueFd fd, std::unique_ptr<BioState> state, SslCtxPtr ctx, SslPtr ssl)
        : fd_(std::move(fd)), state_(std::move(state)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

    ~TlsStream() override {
        ssl_.reset();  // frees the BIO, which points at state_
        ERR_clear_error();
    }

    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
            const int n = SSL_write(ssl_.get(), bytes.data(), chunk);
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    detail::ReadOutcome read_some(char* out, std::size_t cap, std::size_t& got) override {
        const int n = SSL_read(ssl_.get(), out, static_cast<int>(std::min<std::size_t>(cap, INT_MAX)));
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return detail::ReadOutcome::data;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        ERR_clear_error();
        switch (err) {
            case SSL_ERROR_ZERO_RETURN:
                return detail::ReadOutcome::end;  // the peer's close_notify
            case SSL_ERROR_WANT_READ:
                return detail::ReadOutcome::timed_out;
            default:
                return detail::ReadOutcome::failed;  // also a TCP close without close_notify
        }
    }

  private:
    detail::UniqueFd fd_;
    std::unique_ptr<BioState> state_;
    SslCtxPtr ctx_;
    SslPtr ssl_;
};

std::unique_ptr<detail::Stream> handshake(detail::UniqueFd fd, const std::string& name, detail::Pace& pace) {
    const bool ip = is_ip_literal(name);
    if (!ip && !is_dns_name(name)) return nullptr;

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for_each_trusted_root([&](std::string_view, X509* cert) {
        if (cert) X509_STORE_add_cert(store, cert);
    });
    ERR_clear_error();  // load errors are of no concern

    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return nullptr;
    if (ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) return nullptr;
    } else {
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return nullptr;
        if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) return nullptr;
    }

    const BIO_METHOD* method = socket_bio_method();
    if (!method) return nullptr;
    auto state = std::make_unique<BioState>();
    state->fd = fd.get();
    state->pace = &pace;
    BIO* bio = BIO_new(method);
    if (!bio) return nullptr;
    BIO_set_data(bio, state.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here

    const bool connected = SSL_connect(ssl.get()) == 1;
    auto stream =
        std::make_unique<TlsStream>(std::move(fd), std::move(state), std::move(ctx), std::move(ssl));
    if (!connected) return nullptr;  // the stream's destructor releases everything in order
    return stream;
}

}  // namespace

std::vector<Bytes> trusted_roots() {
    std::vector<Bytes> out;
    for_each_trusted_root([&](std::string_view der, X509*) { out.emplace_back(der); });
    return out;
}

namespace detail {

std::unique_ptr<Stream> tls_stream(UniqueFd fd, const std::string& name, Pace& pace) {
    ERR_clear_error();
    auto stream = handshake(std::move(fd), name, pace);
    ERR_clear_error();
    return stream;
}

}  // namespace detail
}  // namespace pellax_core::http
