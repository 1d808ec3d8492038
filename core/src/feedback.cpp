#include "pellax_core/feedback.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "feedback_mime.hpp"
#include "pellax_core/config.hpp"
#include "pellax_core/http.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::feedback {
namespace {

constexpr std::string_view FALLBACK_CONTENT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view HTML_CONTENT_TYPE = "text/html; charset=utf-8";
constexpr std::string_view SETTINGS_CONTENT_TYPE = "application/json; charset=utf-8";
constexpr std::string_view SETTINGS_ATTACHMENT_NAME = "settings.json";
// Base64 keeps every byte as given and never meets the 998-byte line limit (long saved takes, bare LFs).
constexpr const char* TRANSFER_ENCODING = "base64";

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct X509Deleter {
    void operator()(X509* c) const { X509_free(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Appends to a list that stays owned by the unique_ptr; false when memory ran out.
bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// The name the greeting gives for this computer: its host name, or the address literal [127.0.0.1] when the
// name cannot be read or is no DNS name.
std::string greeting_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' &&
        is_valid_address(std::string("x@") + name))
        return name;
    return "[127.0.0.1]";
}

// The TLS trust of the relay connection: the same roots as the HTTP client's.
struct TrustSet {
    std::vector<X509Ptr> roots;
};

CURLcode install_trust(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* trust = static_cast<const TrustSet*>(user);
    X509_STORE* store = X509_STORE_new();
    if (!store) return CURLE_OUT_OF_MEMORY;
    for (const auto& cert : trust->roots) X509_STORE_add_cert(store, cert.get());
    SSL_CTX_set_cert_store(ctx, store);  // replaces whatever the library loaded; the context owns it now
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
    return CURLE_OK;
}

// The relay connection's socket, opened close-on-exec (libcurl's own is not): a program started by another
// thread during the exchange must not inherit the connection.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct Transport {
    std::unique_ptr<char[]> error_buffer;  // the handle writes its error text here, also while it closes
    CurlEasy easy;
    std::unique_ptr<TrustSet> trust;  // referenced by the TLS callback until the handle is gone
    std::string error;
};

// The SMTP transport for the relay: TLS from the first byte, the shared trust set, MAIL_TIMEOUT on every
// step.
Transport feedback_transport(const RelayAddress& relay) {
    Transport t;
    auto trust = std::make_unique<TrustSet>();
    std::vector<http::Bytes> ders = http::trusted_roots();
    for (std::size_t i = 0; i < ders.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(ders[i].data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ders[i].size())));
        if (cert) {
            trust->roots.push_back(std::move(cert));
        } else if (i < http::BUILTIN_ROOTS.size()) {
            t.error = "built-in root certificate " + std::to_string(i + 1) + " does not parse";
            return t;
        }
    }
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        t.error = "mail client could not be initialised";
        return t;
    }
    std::string host = relay.host.find(':') != std::string::npos ? "[" + relay.host + "]" : relay.host;
    std::string url =
        "smtps://" + host + ":" + std::to_string(relay.port) + "/" + text::url_encode(greeting_name());
    const long timeout = static_cast<long>(MAIL_TIMEOUT.count());
    CURL* h = easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    t.error_buffer = std::make_unique<char[]>(CURL_ERROR_SIZE);
    t.error_buffer[0] = '\0';
    set(CURLOPT_ERRORBUFFER, t.error_buffer.get());
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "smtps");
    set(CURLOPT_PROXY, "");  // never through a proxy from the environment
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_trust);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust.get()));
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // A stalled upload: under one byte per second for the whole time-out.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, timeout);
    // The first of PLAIN and LOGIN that the relay offers.
    set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    if (rc != CURLE_OK) {
        t.error = curl_easy_strerror(rc);
        return t;
    }
    t.easy = std::move(easy);
    t.trust = std::move(trust);
    return t;
}

// The stored settings with the control API's token emptied; "{}" when they cannot be read or printed.
std::string settings_attachment() {
    config::JsonOrError stored = config::read_settings();
    nlohmann::json doc = stored.value ? std::move(*stored.value) : nlohmann::json::object();
    if (doc.is_object()) {
        // Wherever the section reader would take the token from: its key, or its place in the array form
        // (asked of the reader, which owns that layout).
        auto ws = doc.find("wsApi");
        if (ws != doc.end() && ws->is_object() && ws->contains("token")) (*ws)["token"] = "";
        if (ws != doc.end() && ws->is_array()) {
            const auto at = config::ws_api_array_position("token");
            if (at && *at < ws->size()) (*ws)[*at] = "";
        }
    }
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

// Removes the account's values from a text the mail library produced, in case a server echoed them. Values
// too short to be told apart from ordinary words are left alone rather than garbling the message.
std::string scrub(std::string text, const maker::MakerSettings& maker) {
    constexpr std::size_t MIN_SCRUBBED = 4;
    for (const std::string* secret : {&maker.mail_password, &maker.mail_user}) {
        if (secret->size() < MIN_SCRUBBED) continue;
        for (auto pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos + 3))
            text.replace(pos, secret->size(), "***");
    }
    return text;
}

CURLcode add_part(curl_mime* mime, std::string_view data, std::string_view type,
                  const std::string* disposition) {
    curl_mimepart* part = curl_mime_addpart(mime);
    if (!part) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = curl_mime_data(part, data.data(), data.size());
    if (rc == CURLE_OK) rc = curl_mime_type(part, std::string(type).c_str());
    if (rc == CURLE_OK) rc = curl_mime_encoder(part, TRANSFER_ENCODING);
    if (rc == CURLE_OK && disposition) {
        Slist headers;
        if (!append(headers, "Content-Disposition: " + *disposition)) return CURLE_OUT_OF_MEMORY;
        rc = curl_mime_headers(part, headers.get(), 1);
        if (rc == CURLE_OK) headers.release();  // owned by the part now
    }
    return rc;
}

// SIGPIPE from a write to a relay that hung up must not end the program: block it on this thread for the
// exchange and discard one that arrived meanwhile.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{};
    bool was_pending_ = false;
};

}  // namespace

SendResult send_feedback_mail(const FeedbackPayload& payload, const maker::MakerSettings& maker) {
    using pellax_core::text::trim_white_space;
    const std::string from_address(trim_white_space(payload.fromEmail));
    const bool anonymous = from_address.empty();
    if (!anonymous && !is_valid_address(from_address))
        return {"Invalid e-mail address: '" + from_address + "'"};
    const std::string display_name(anonymous ? std::string_view{} : trim_white_space(payload.displayName));
    // Header values travel inside header lines: a line break would start a header of the sender's choosing.
    if (detail::has_line_break(display_name)) return {"Invalid display name: line breaks are not allowed"};
    if (detail::has_line_break(payload.subject)) return {"Invalid subject: line breaks are not allowed"};
    for (const auto& a : payload.attachments)
        if (detail::has_line_break(a.name)) return {"Invalid attachment name: line breaks are not allowed"};

    auto relay = parse_relay(maker.mail_relay);
    if (!relay) return {"feedback mail is not configured: no usable mail relay"};
    if (!is_valid_address(maker.feedback_mailbox))
        return {"feedback mail is not configured: no usable feedback mailbox"};
    if (maker.mail_user.empty() || maker.mail_password.empty())
        return {"feedback mail is not configured: no mail account"};

    const std::string recipient = detail::format_mailbox(MAILBOX_DISPLAY_NAME, maker.feedback_mailbox);
    const std::string sender_address = anonymous ? maker.feedback_mailbox : from_address;
    const std::string sender = anonymous ? recipient : detail::format_mailbox(display_name, from_address);

    Transport transport = feedback_transport(*relay);
    if (!transport.easy) return {transport.error};
    CURL* h = transport.easy.get();

    // The message; the handle only refers to these, and they outlive the transfer.
    Slist headers;
    Slist recipients;
    CurlMime mime(curl_mime_init(h));
    bool built = mime != nullptr;
    built = built && append(headers, "From: " + sender);
    built = built && append(headers, "To: " + recipient);
    built = built && append(headers, "Subject: " + detail::encode_unstructured(payload.subject));
    if (!anonymous) built = built && append(headers, "Reply-To: " + sender);
    built = built && append(headers, "Date: " + detail::rfc5322_date(std::time(nullptr)));
    built = built && append(recipients, "<" + maker.feedback_mailbox + ">");
    if (!built) return {"the mail could not be built: out of memory"};

    CURLcode rc = add_part(mime.get(), payload.htmlBody, HTML_CONTENT_TYPE, nullptr);
    for (const auto& a : payload.attachments) {
        if (rc != CURLE_OK) break;
        std::string type =
            detail::normalise_content_type(a.mime).value_or(std::string(FALLBACK_CONTENT_TYPE));
        std::string disposition = detail::attachment_disposition(a.name);
        rc = add_part(mime.get(), a.data, type, &disposition);
    }
    const std::string settings = settings_attachment();
    const std::string settings_disposition = detail::attachment_disposition(SETTINGS_ATTACHMENT_NAME);
    if (rc == CURLE_OK) rc = add_part(mime.get(), settings, SETTINGS_CONTENT_TYPE, &settings_disposition);
    if (rc != CURLE_OK) return {std::string("the mail could not be built: ") + curl_easy_strerror(rc)};

    const std::string mail_from = "<" + sender_address + ">";
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_MAIL_FROM, mail_from.c_str());
    set(CURLOPT_MAIL_RCPT, recipients.get());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_MIMEPOST, mime.get());
    set(CURLOPT_USERNAME, maker.mail_user.c_str());
    set(CURLOPT_PASSWORD, maker.mail_password.c_str());
    if (rc != CURLE_OK) return {std::string("the mail could not be built: ") + curl_easy_strerror(rc)};

    std::string text;
    {
        SigpipeGuard guard;
        rc = curl_easy_perform(h);
        if (rc != CURLE_OK) text = transport.error_buffer[0] != '\0' ? transport.error_buffer.get() : "";
        // One connection per mail: closing it (QUIT) happens here, still under the guard.
        transport.easy.reset();
    }
    if (rc == CURLE_OK) return {};
    if (text.empty()) text = curl_easy_strerror(rc);
    return {scrub(std::move(text), maker)};
}

}  // namespace pellax_core::feedback
