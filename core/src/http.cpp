/*
 * Sends one HTTP/1.1 request per connection, over TCP or TLS, and returns the answer. The http_
 * calls all run through exchange(): it parses the URL, opens the stream, writes the request, reads
 * until the peer closes or a read times out, then finds the head and the status. The wrappers on
 * top decide which statuses count as success and in what form the body is handed out. The request
 * asks for "Connection: close" because the end of the stream marks the end of the answer;
 * Content-Length is not consulted. Redirects are not followed. Failures come back as absent
 * values.
 */
#include "pellax_core/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "http_detail.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::http {
namespace {

constexpr const char* LOG_TARGET = "pellax_core::http";
// Size of one read, held on the stack; longer answers are gathered over several reads.
constexpr std::size_t READ_PIECE = 16384;
constexpr std::uint16_t HTTP_PORT = 80;
constexpr std::uint16_t HTTPS_PORT = 443;
constexpr std::chrono::seconds GET_TEXT_TIMEOUT{5};
constexpr std::chrono::seconds GET_BYTES_TIMEOUT{30};
constexpr std::chrono::milliseconds PROBE_TIMEOUT{2500};

// Unlike std::isspace this ignores the locale and is well defined for negative char values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z change; bytes outside ASCII are kept, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether `s` equals `lower` (lower-case ASCII) ignoring ASCII case; nothing is allocated.
bool equals_ascii_lower(std::string_view s, std::string_view lower) {
    // The sizes are compared first, because std::equal would otherwise read past the end of a
    // shorter `lower`.
    return s.size() == lower.size() &&
           std::equal(s.begin(), s.end(), lower.begin(), [](char c, char l) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
           });
}

// An optional '+', then at least one digit of the base, nothing else; the value must fit T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
    // std::from_chars accepts no '+' itself, so one is taken off here; "++5" still fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The end check refuses "80a", the error code a value too large for T, such as 70000 for 16
    // bits.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Calls `visit(name, value)` for every "name: value" line of a head, the status line included (it has no ':'
// in most cases); stops when `visit` returns true.
template <typename Visit>
void for_each_header(std::string_view head, Visit visit) {
    // Lines end at LF, with or without a CR before it, and a last line without LF is visited too.
    // The split is at the first colon, so a value may hold colons itself. Name and value are
    // passed untrimmed.
    while (true) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            if (visit(line.substr(0, colon), line.substr(colon + 1))) return;
        }
        if (lf == std::string_view::npos) return;
        head.remove_prefix(lf + 1);
    }
}

// URL text is copied into the request line and the Host header, where a blank or a line break
// would end the field early. Bytes from 0x80 up are let through.
bool refused_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || u == ' ';
}

// "HTTP/1.1 200 OK" gives 200, and so does the same line without "OK". Any number that fits 16
// bits is accepted; the callers test the range.
std::optional<std::uint16_t> parse_status_line(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The second white-space separated piece; the protocol and the reason phrase are not examined.
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < line.size() && is_space(line[i])) ++i;
    };
    const auto skip_word = [&] {
        while (i < line.size() && !is_space(line[i])) ++i;
    };
    skip_space();
    skip_word();
    skip_space();
    const std::size_t start = i;
    skip_word();
    // Nothing follows the first word, so there is no status to read.
    if (start == i) return std::nullopt;
    return parse_unsigned<std::uint16_t>(line.substr(start, i - start), 10);
}

// `out` is cleared but keeps its capacity, which lets a caller reuse it. The header lines are
// copied as they are and must come without their CR LF. A null `body` sends no Content-Length, an
// empty one sends "Content-Length: 0".
void write_request(std::string& out, std::string_view method, const detail::Target& target, const Bytes* body,
                   const std::vector<std::string>& header_lines) {
    out.clear();
    // The fixed text comes to at most 109 characters, a 20-digit length included, so 128 covers it
    // and the appends need no second allocation.
    std::size_t size =
        128 + method.size() + target.path.size() + target.host.size() + (body ? body->size() : 0);
    for (const std::string& line : header_lines) size += line.size() + 2;
    out.reserve(size);
    out.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
    // The host as spelt in the URL, brackets included, not the rewritten form in target.name.
    out.append("Host: ").append(target.host).append("\r\n");
    out.append("User-Agent: Vannodore-Pellax\r\n");
    out.append("Connection: close\r\n");
    for (const std::string& line : header_lines) out.append(line).append("\r\n");
    if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    out.append("\r\n");
    // Head and body go out in one write: two small writes would meet Nagle and the peer's delayed ACK.
    if (body) out.append(*body);
}

}  // namespace

// Has three outcomes. Four decimal parts within range give the address; anything else gives
// nullopt, and `out_of_range` tells why. False means the text is no dotted quad and may still be a
// host name; true means four numbers of which one exceeds 255, which callers refuse.
std::optional<std::string> decimal_dotted_quad(std::string_view host, bool& out_of_range) {
    out_of_range = false;
    // `host` is used up while it is split, so the full text is kept for the unchanged case.
    const std::string_view whole = host;
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    while (true) {
        // A fifth part rules out a quad before anything is written past the array.
        if (count == parts.size()) return std::nullopt;
        const std::size_t dot = host.find('.');
        parts[count++] = host.substr(0, dot);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    const auto digits_only = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (count != parts.size() || !std::all_of(parts.begin(), parts.end(), digits_only)) return std::nullopt;
    const auto canonical = [](std::string_view part) {
        // True when the part already reads as std::to_string would print it. "0" passes on its
        // length, "00" and "010" do not. Comparing with "255" as text is right because both have
        // three digits.
        return part.size() == 1 || (part.size() <= 3 && part[0] != '0' && (part.size() < 3 || part <= "255"));
    };
    // As written already, the usual case: no part to rewrite.
    if (std::all_of(parts.begin(), parts.end(), canonical)) return std::string(whole);
    std::string address;
    for (std::string_view part : parts) {
        const auto value = parse_unsigned<std::uint32_t>(part, 10);
        if (!value || *value > 255) {
            out_of_range = true;
            return std::nullopt;
        }
        if (!address.empty()) address += '.';
        address += std::to_string(*value);
    }
    return address;
}

namespace {

// The body as text: moved when it is valid UTF-8 already, as it nearly always is.
std::string into_text(Bytes&& bytes) {
    return text::is_utf8(bytes) ? std::move(bytes) : text::utf8_lossy(bytes);
}

}  // namespace

Limits exchange_limits(std::chrono::nanoseconds read_timeout) {
    // Cut so that the sum cannot overflow; no call waits that long anyway.
    const auto read = std::clamp<std::chrono::nanoseconds>(read_timeout, std::chrono::nanoseconds::zero(),
                                                           std::chrono::hours(24));
    // The first limit is the connect and write times plus twice the read timeout, so a read
    // timeout of 5 seconds adds 10. A negative timeout counts as zero.
    return Limits{CONNECT_TIMEOUT + WRITE_TIMEOUT + 2 * read, std::chrono::nanoseconds(0), 0};
}

namespace detail {

// The scheme must be in lower case. On success the target has a non-empty host and a path starting
// with '/'.
std::optional<Target> parse_url(std::string_view url) {
    // Tested on the whole URL before it is cut up, so the host and the path need no check of their
    // own.
    if (std::any_of(url.begin(), url.end(), refused_byte)) return std::nullopt;
    Target target;
    std::string_view rest;
    if (url.starts_with("https://")) {
        target.tls = true;
        target.port = HTTPS_PORT;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        target.port = HTTP_PORT;
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    // The fragment is for the client only and is not sent; a query after the path stays in
    // target.path.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    target.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        // An IPv6 literal: the host is everything up to ']', which may only be followed by ":port".
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // `host` keeps the brackets for the Host header, while target.name holds the bare address.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            has_port = true;
            port_text = after.substr(1);
        }
        target.bracketed = true;
        target.name = std::string(host.substr(1, host.size() - 2));
        // Catches "[]", where taking off the brackets leaves nothing.
        if (target.name.empty()) return std::nullopt;
    } else {
        if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        bool out_of_range = false;
        if (auto quad = decimal_dotted_quad(host, out_of_range))
            target.name = std::move(*quad);
        else if (out_of_range)
            return std::nullopt;
        else
            target.name = std::string(host);
    }
    if (host.empty()) return std::nullopt;
    target.host = std::string(host);
    if (has_port) {
        // An unreadable port is no error: the scheme's default applies.
        if (const auto port = parse_unsigned<std::uint16_t>(port_text, 10)) target.port = *port;
    }
    return target;
}

}  // namespace detail

namespace {

// An answer as it came: its bytes, where the head ends (at the blank line) and the status the head gives.
struct Answer {
    // Head, blank line and body in one string, as received.
    std::string bytes;
    // Index of the CR LF CR LF itself, so the head lacks its last line end and the body starts 4
    // bytes further on. exchange() returns an Answer only once this has been found.
    std::size_t end_of_head = 0;
    std::uint16_t status = 0;

    // A view into `bytes`: it must not be used after take_body().
    std::string_view head() const { return std::string_view(bytes).substr(0, end_of_head); }
    // The body, chunked coding removed; the bytes are given up.
    Bytes take_body() {
        // The chunked test reads the head, so it has to come before the bytes are changed or
        // moved.
        if (is_chunked(head())) return decode_chunked(std::string_view(bytes).substr(end_of_head + 4));
        // Removing the head in place lets the body keep its buffer instead of being copied into a
        // new one.
        bytes.erase(0, end_of_head + 4);
        return std::move(bytes);
    }
};

// One exchange, without the copy of a body into an optional. The status is read from the head as it came: its
// digits and the header names are ASCII, which the head's UTF-8 repair leaves alone.
std::optional<Answer> exchange(std::string_view method, std::string_view url, const Bytes* body,
                               const std::vector<std::string>& header_lines,
                               std::chrono::nanoseconds read_timeout, const Limits& limits) {
    // Declared before the stream, so it is destroyed after the stream it is handed to.
    detail::Pace pace(read_timeout, limits);
    const auto target = detail::parse_url(url);
    if (!target) return std::nullopt;
    auto fd = detail::open_tcp(*target);
    if (!fd) return std::nullopt;
    std::unique_ptr<detail::Stream> stream = target->tls
                                                 ? detail::tls_stream(std::move(*fd), target->name, pace)
                                                 : detail::plain_stream(std::move(*fd), pace);
    if (!stream) return std::nullopt;
    // A thread's requests are written into one text of its own that keeps its capacity (up to a bound: a rare
    // large upload is not held for ever); a poll sends five.
    constexpr std::size_t KEPT_CAPACITY = 16 * 1024;
    thread_local std::string request;
    // write_request clears the text first, so nothing of this thread's previous request remains.
    write_request(request, method, *target, body, header_lines);
    const bool sent = stream->write_all(request);
    // Runs before `sent` is looked at, so a failed upload gives its memory back too. The swap is
    // needed because clear() would keep the capacity.
    if (request.capacity() > KEPT_CAPACITY) std::string().swap(request);
    if (!sent) return std::nullopt;

    Answer answer;
    std::string& received = answer.bytes;
    std::array<char, READ_PIECE> piece;  // not cleared: only what a read wrote is used
    for (bool reading = true; reading;) {
        std::size_t got = 0;
        switch (stream->read_some(piece.data(), piece.size(), got)) {
            case detail::ReadOutcome::data:
                received.append(piece.data(), got);
                // The limit counts what was received, head and chunk sizes included, not the
                // decoded body. It is tested after the append, so the text can pass the limit by
                // at most one read piece.
                if (received.size() > limits.max_bytes) {
                    PELLAX_LOG_WARN(LOG_TARGET, "http: {} exceeded the {}-byte body cap; refusing it", url,
                                    limits.max_bytes);
                    return std::nullopt;
                }
                break;
            case detail::ReadOutcome::end:
            case detail::ReadOutcome::timed_out:  // what arrived counts as the whole answer
                reading = false;
                break;
            case detail::ReadOutcome::failed:
                return std::nullopt;
        }
    }
    stream.reset();

    // Without a complete head there is no answer, even if some bytes came before the end or the
    // timeout.
    answer.end_of_head = received.find("\r\n\r\n");
    if (answer.end_of_head == std::string::npos) return std::nullopt;
    const auto status = parse_status_line(answer.head());
    if (!status) return std::nullopt;
    answer.status = *status;
    return answer;
}

// The head and status must be copied before take_body(), which gives up the string that head()
// looks into.
std::optional<HttpResponse> response_of(std::optional<Answer> answer) {
    if (!answer) return std::nullopt;
    HttpResponse response;
    response.head = text::utf8_lossy(answer->head());
    response.status = answer->status;
    response.body = answer->take_body();
    return response;
}

}  // namespace

std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         const std::optional<Bytes>& body,
                                         const std::vector<std::string>& header_lines,
                                         std::chrono::nanoseconds read_timeout) {
    // Passes a pointer into the optional, so the body is not copied, and an empty body stays
    // distinct from none.
    return response_of(exchange(method, url, body ? &*body : nullptr, header_lines, read_timeout,
                                exchange_limits(read_timeout)));
}

std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         const std::optional<Bytes>& body,
                                         const std::vector<std::string>& header_lines,
                                         std::chrono::nanoseconds read_timeout, const Limits& limits) {
    return response_of(exchange(method, url, body ? &*body : nullptr, header_lines, read_timeout, limits));
}

// The first header of that name wins, and its value is returned without surrounding white space. A
// header present with no value gives an empty string, a missing one gives nullopt.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    std::optional<std::string> found;
    for_each_header(response.head, [&](std::string_view key, std::string_view value) {
        if (!equals_ascii_lower(trim(key), wanted)) return false;
        found = std::string(trim(value));
        return true;
    });
    return found;
}

bool is_chunked(std::string_view head) {
    bool chunked = false;
    for_each_header(head, [&](std::string_view key, std::string_view value) {
        if (!equals_ascii_lower(trim(key), "transfer-encoding")) return false;
        // Searches within the value, so "gzip, chunked" counts. Returning false goes on to a
        // further Transfer-Encoding line, if there is one.
        if (ascii_lower(value).find("chunked") == std::string::npos) return false;
        chunked = true;
        return true;
    });
    return chunked;
}

// Decodes "4\r\nWiki\r\n0\r\n\r\n" to "Wiki": size 4, data from index 3, next size line at 3 + 4 +
// 2 = 9, where 0 ends it. On a malformed size or missing data it stops and returns what was
// decoded so far.
Bytes decode_chunked(std::string_view chunked) {
    Bytes out;
    std::size_t pos = 0;
    // `pos` is never beyond the end here, so the subtraction cannot wrap. Fewer than two bytes
    // cannot hold a line end.
    while (chunked.size() - pos > 1) {
        const std::size_t crlf = chunked.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        std::string_view size_text = chunked.substr(pos, crlf - pos);
        size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions are ignored
        if (!text::is_utf8(size_text)) break;
        const auto size = parse_unsigned<std::uint64_t>(trim(size_text), 16);
        if (!size || *size == 0) break;  // trailers are never read
        const std::size_t start = crlf + 2;
        const std::size_t left = chunked.size() - start;
        // The size is still 64 bits wide in this comparison. Once it is known to be no larger than
        // what is left, the casts below lose nothing and `pos` cannot overflow.
        if (left < *size) {
            out.append(chunked.substr(start));
            PELLAX_LOG_WARN(LOG_TARGET, "http: chunked body truncated ({} of {} bytes)", left, *size);
            break;
        }
        out.append(chunked.substr(start, static_cast<std::size_t>(*size)));
        pos = start + static_cast<std::size_t>(*size) + 2;  // the chunk's CR LF is skipped unchecked
        // The data ended without its full CR LF; the chunk itself has already been added.
        if (pos > chunked.size()) break;
    }
    return out;
}

std::optional<std::string> http_get_text(std::string_view url) {
    auto response = http_request("GET", url, std::nullopt, {}, GET_TEXT_TIMEOUT);
    // 3xx counts as success here, unlike in http_post_text, and the text returned is then the
    // redirect's own body.
    if (!response || response->status < 200 || response->status > 399) return std::nullopt;
    return into_text(std::move(response->body));
}

// Only 2xx counts as success; the status of a refused request is not passed on.
std::optional<std::string> http_post_text(std::string_view url, const Bytes& body,
                                          const std::vector<std::string>& header_lines,
                                          std::chrono::nanoseconds read_timeout) {
    // Every poll makes five of these: the head is read where it came, never copied out.
    auto answer = exchange("POST", url, &body, header_lines, read_timeout, exchange_limits(read_timeout));
    if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
    return into_text(answer->take_body());
}

std::optional<std::pair<Bytes, std::string>> http_get_typed(std::string_view url,
                                                            std::chrono::nanoseconds read_timeout,
                                                            std::size_t max_bytes) {
    // Takes the usual time limits for this timeout and replaces only the size limit.
    Limits limits = exchange_limits(read_timeout);
    limits.max_bytes = max_bytes;
    auto response = http_request("GET", url, std::nullopt, {}, read_timeout, limits);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    // The default stands in for a missing header only; one that is present but empty gives an
    // empty type.
    std::string type = header_value(*response, "content-type").value_or("application/octet-stream");
    return std::make_pair(std::move(response->body), std::move(type));
}

// On success the bytes are set and the error text is empty; otherwise the bytes are absent and the
// text says why. An empty 2xx body is a success with zero bytes.
BytesOrError http_get_bytes(std::string_view url) {
    auto response = http_request("GET", url, std::nullopt, {}, GET_BYTES_TIMEOUT, DOWNLOAD_LIMITS);
    // No usable answer came, whether the URL, the connection or the size limit was the reason; any
    // other failure reads like "HTTP 404".
    if (!response) return {std::nullopt, "download failed"};
    if (response->status < 200 || response->status > 299) {
        return {std::nullopt, "HTTP " + std::to_string(response->status)};
    }
    return {std::move(response->body), {}};
}

// Does a full GET and drops the body. A server that answers with 4xx or 5xx counts as false, just
// like one that does not answer.
bool http_probe(std::string_view url) {
    const auto response = http_request("GET", url, std::nullopt, {}, PROBE_TIMEOUT);
    return response && response->status >= 200 && response->status <= 399;
}

}  // namespace pellax_core::http
