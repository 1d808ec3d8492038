// Blocking HTTP/1.1 client (plain and TLS): one request per connection, "Connection: close", no redirects, no
// retries, no proxy. Failure is an absent result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellax_core::http {

using Bytes = std::string;  // byte string; may hold any octet

struct HttpResponse {
    std::string head;  // status line and header lines joined by CR LF, invalid UTF-8 replaced by U+FFFD
    Bytes body;        // chunked coding removed when the head declares it
    std::uint16_t status = 0;
};

// Most one response may carry in total (head and body as received).
inline constexpr std::size_t BODY_CAP = 134217728;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2500};
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{2500};

// Public web-PKI roots (DER), generated at build time from the distribution's Mozilla root set. Every HTTPS
// request trusts them in addition to the system's roots.
extern const std::span<const std::string_view> BUILTIN_ROOTS;

// The trust set of an HTTPS request, each certificate as DER: every entry of BUILTIN_ROOTS as it stands, then
// the system's roots (the certificates of SSL_CERT_FILE and of every file in the ':'-separated folders of
// SSL_CERT_DIR when either variable is set, else the system store) that parse and are not listed yet.
// Unreadable files are skipped. Read anew on every call.
std::vector<Bytes> trusted_roots();

// Bounds on a whole exchange on top of each read's time-out: without them a peer that sends one byte just
// inside every read time-out holds the call for ever. A call that breaks one fails (absent).
struct Limits {
    // From the start of the call to the last byte read; zero: no such bound.
    std::chrono::nanoseconds total{0};
    // Progress floor: at least `floor_bytes` arrive in every `floor_window` of the call; zero: no floor.
    std::chrono::nanoseconds floor_window{0};
    std::size_t floor_bytes = 0;
    // Most the answer may carry (head and body as received); a longer one is not read on and fails.
    std::size_t max_bytes = BODY_CAP;
};

// The overall deadline of a call with this read time-out: the connect and write time-outs plus two read
// time-outs, room for an answer that is a whole read time-out in coming and, from a peer that keeps the
// connection open after it, one more read time-out before it counts as complete.
Limits exchange_limits(std::chrono::nanoseconds read_timeout);

// The installer download has no overall deadline (a large file on a slow line may take long) but a floor:
// on average at least 1 KiB/s over every 30 s.
inline constexpr Limits DOWNLOAD_LIMITS{std::chrono::nanoseconds(0), std::chrono::seconds(30), 30 * 1024};

// A host of exactly four dot-separated runs of ASCII digits is an IPv4 address read in decimal: "010" is ten.
// The system's resolver would read a leading zero as octal ("050" as 40) and reach another machine. Gives the
// address in its usual form; absent for a host of any other shape, and for a quad with a part above 255
// (`out_of_range`: such a host is refused). The HTTP client and the feedback mail's relay read hosts so.
std::optional<std::string> decimal_dotted_quad(std::string_view host, bool& out_of_range);

// A URL holding a control character or a space is refused before anything is sent. An IPv6 literal host is
// written in brackets ("http://[::1]:1400/"). A host of four dot-separated decimal numbers is an IPv4
// address read in decimal, leading zeros and all ("010" is ten, never octal eight). A zero or negative read
// time-out counts as the shortest one, never as "wait forever". Without `limits`, exchange_limits of the
// read time-out apply.
std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         const std::optional<Bytes>& body,
                                         const std::vector<std::string>& header_lines,
                                         std::chrono::nanoseconds read_timeout);
std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         const std::optional<Bytes>& body,
                                         const std::vector<std::string>& header_lines,
                                         std::chrono::nanoseconds read_timeout, const Limits& limits);

std::optional<std::string> header_value(const HttpResponse& response, std::string_view name);
bool is_chunked(std::string_view head);
Bytes decode_chunked(std::string_view chunked);

// GET, 5 s, 200..399: the body as text.
std::optional<std::string> http_get_text(std::string_view url);
// POST, caller's time-out, 2xx: the body as text.
std::optional<std::string> http_post_text(std::string_view url, const Bytes& body,
                                          const std::vector<std::string>& header_lines,
                                          std::chrono::nanoseconds read_timeout);
// GET, caller's time-out, 2xx: (body, content type). An answer longer than `max_bytes` (head and body) fails.
std::optional<std::pair<Bytes, std::string>> http_get_typed(std::string_view url,
                                                            std::chrono::nanoseconds read_timeout,
                                                            std::size_t max_bytes = BODY_CAP);
// GET, 30 s, 2xx, DOWNLOAD_LIMITS: the body, or "download failed" / "HTTP <status>".
struct BytesOrError {
    std::optional<Bytes> bytes;
    std::string error;  // set when bytes is absent
};
BytesOrError http_get_bytes(std::string_view url);
// GET, 2.5 s, 200..399.
bool http_probe(std::string_view url);

}  // namespace pellax_core::http
