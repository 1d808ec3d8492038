/*
 * Checks mail addresses and relay strings, and turns free text into header values a mail can
 * carry. is_valid_address and parse_relay cut their input into pieces and hand these to the same
 * small syntax tests, so an address literal and a relay host are judged alike. The formatters pick
 * the plainest form that reads back correctly: raw, then quoted, then encoded. format_mailbox
 * inserts the address as given, so it has to be checked beforehand. Nothing is kept between calls;
 * a refusal is false or an empty optional.
 */
#include "feedback_mime.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

#include "pellax_core/feedback.hpp"
#include "pellax_core/http.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::feedback {
namespace {

// Keeps header lines well below the 78-character line length mail software expects.
constexpr std::size_t PLAIN_HEADER_MAX = 60;
// 39 bytes make 52 base64 characters: with "=?UTF-8?B?" and "?=" a word of 64, under the 75 allowed.
constexpr std::size_t ENCODED_WORD_BYTES = 39;
// Counts the encoded text of one section only; the parameter name, section number and charset
// prefix come on top.
constexpr std::size_t PARAMETER_SECTION_MAX = 60;
// Tighter than its parts together: a local part of 64 bytes and the '@' leave 189 for the domain,
// not 253.
constexpr std::size_t MAX_ADDRESS = 254;
constexpr std::size_t MAX_LOCAL_PART = 64;
constexpr std::size_t MAX_DOMAIN = 253;
constexpr std::size_t MAX_LABEL = 63;

bool is_alpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// RFC 5322 atext: the characters an atom may hold.
bool is_atext(unsigned char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    // The string_view leaves out the literal's closing NUL, which a loop over the bare array would
    // accept as an atom character.
    for (char s : std::string_view("!#$%&'*+-/=?^_`{|}~"))
        if (c == static_cast<unsigned char>(s)) return true;
    return false;
}

// Space passes; tab, line breaks and bytes from 0x80 up do not. Empty text counts as printable.
bool is_printable_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// RFC 2045 token character: printable ASCII other than space and tspecials.
bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Atoms joined by single dots: "a.b" passes; "", ".a", "a." and "a..b" do not.
bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // Reading s[i + 1] stays in range, because a dot in last place was refused above.
            if (s[i + 1] == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
    }
    return true;
}

// Takes the name label by label. A single label such as "localhost" is enough, and labels of
// digits alone pass too. A closing dot is refused, since it leaves an empty last label.
bool is_dns_name(std::string_view s) {
    if (s.empty() || s.size() > MAX_DOMAIN) return false;
    for (;;) {
        auto dot = s.find('.');
        std::string_view label = s.substr(0, dot);
        if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

bool is_ip(int family, std::string_view text) {
    // inet_pton would stop at a NUL and accept whatever follows it.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a NUL-terminated string, and a view into a longer text has no NUL at its
    // end.
    std::string copy(text);
    // Sixteen bytes hold an IPv6 address, the larger of the two families; the parsed value itself
    // is dropped.
    std::array<unsigned char, 16> buf{};
    return ::inet_pton(family, copy.c_str(), buf.data()) == 1;
}

// Length of the UTF-8 character at the start of s; an invalid byte counts as one, so splitting never stalls.
std::size_t char_length(std::string_view s) {
    // `s` must not be empty.
    auto lead = static_cast<unsigned char>(s[0]);
    // 0xC0, 0xC1 and bytes above 0xF4 never start a valid character, so they count as single
    // bytes.
    std::size_t len = lead < 0x80                      ? 1
                      : (lead >= 0xC2 && lead <= 0xDF) ? 2
                      : (lead >= 0xE0 && lead <= 0xEF) ? 3
                      : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                       : 1;
    if (len > s.size()) return 1;
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    return len;
}

// UTF-8 B encoded words holding whole characters, joined by folding white space (which decoders drop between
// adjacent encoded words, so the text reads back unchanged).
std::string encoded_words(std::string_view text) {
    // Views into `text`, so nothing is copied before the base64 step.
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = char_length(text.substr(pos));
        // Closes the chunk before the character that would overfill it. After 38 ASCII bytes a
        // two-byte character gives 40 > 39, so the chunk stays at 38 bytes and the character opens
        // the next one.
        if (pos + len - start > ENCODED_WORD_BYTES) {
            chunks.push_back(text.substr(start, pos - start));
            start = pos;
        }
        pos += len;
    }
    // The loop only pushes a chunk when another follows, so the last is added here. Empty text
    // does not get this far: both callers return it unencoded.
    chunks.push_back(text.substr(start));
    std::string out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) out += "\r\n ";
        out += "=?UTF-8?B?" + text::base64_encode(chunks[i]) + "?=";
    }
    return out;
}

// Blanks at the ends or in a row can be lost when a header is unfolded or read as a phrase. Tabs
// are not looked for, because the callers also demand printable ASCII.
bool has_irregular_blanks(std::string_view s) {
    return !s.empty() && (s.front() == ' ' || s.back() == ' ' || s.find("  ") != std::string_view::npos);
}

// Escapes only the quote and the backslash: a"b becomes "a\"b". Control characters would pass
// through, so callers must rule them out first.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

bool is_valid_address(std::string_view address) {
    if (address.size() > MAX_ADDRESS) return false;
    // The address ends up inside header lines and SMTP commands.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7F) return false;
    // Splits at the last '@'. An earlier one ends up in the local part and is refused there, as
    // '@' is no atom character.
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (local.size() > MAX_LOCAL_PART || !is_dot_atom(local)) return false;
    // The size test also keeps front() and back() off an empty domain, as in "a@", which
    // is_dns_name then refuses.
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        std::string_view literal = domain.substr(1, domain.size() - 2);
        // An IPv6 literal needs its tag, spelt exactly so: "[IPv6:::1]" passes, while "[::1]" is
        // tried as IPv4 and fails.
        if (literal.substr(0, 5) == "IPv6:") return is_ip(AF_INET6, literal.substr(5));
        return is_ip(AF_INET, literal);
    }
    return is_dns_name(domain);
}

// Reads "host", "host:port", "[v6]" or "[v6]:port". Without a port, out.port keeps the value
// RelayAddress starts with.
std::optional<RelayAddress> parse_relay(std::string_view relay) {
    RelayAddress out;
    std::string_view host = relay;
    std::string_view port;
    bool bracketed = false;
    if (!relay.empty() && relay.front() == '[') {
        auto close = relay.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = relay.substr(1, close - 1);
        std::string_view rest = relay.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            // A colon with nothing behind it is refused here, because further down an empty port
            // means that none was given.
            if (port.empty()) return std::nullopt;
        }
        bracketed = true;
    } else if (auto colon = relay.find(':'); colon != std::string_view::npos) {
        // The split is at the first colon, so an IPv6 address without brackets leaves colons in
        // the port and fails the port check.
        host = relay.substr(0, colon);
        port = relay.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    std::string name(host);
    if (!bracketed) {
        // Four runs of digits are an address in decimal, as the HTTP client reads them; the mail library
        // would hand them to a resolver that reads "010" as octal.
        bool out_of_range = false;
        if (auto quad = http::decimal_dotted_quad(host, out_of_range))
            name = std::move(*quad);
        else if (out_of_range)
            return std::nullopt;
    }
    if (bracketed ? !is_ip(AF_INET6, name) : !(is_ip(AF_INET, name) || is_dns_name(name)))
        return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        // Five digits keep the value at 99999 or less, so the sum below cannot overflow.
        if (port.size() > 5) return std::nullopt;
        for (unsigned char c : port) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    out.host = std::move(name);
    return out;
}

namespace detail {

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Line breaks fail the printable test and so end up inside base64, not raw in the header. A
// literal "=?" is encoded too, or a reader might decode it.
std::string encode_unstructured(std::string_view text) {
    if (is_printable_ascii(text) && !has_irregular_blanks(text) &&
        text.find("=?") == std::string_view::npos && text.size() <= PLAIN_HEADER_MAX)
        return std::string(text);
    return encoded_words(text);
}

// Ann Lee stays as atoms; "Lee, Ann" is quoted because of the comma; a name with an accented
// letter, or one over 60 bytes, is encoded.
std::string format_mailbox(std::string_view display_name, std::string_view address) {
    if (display_name.empty()) return std::string(address);
    std::string phrase;
    bool short_enough = display_name.size() <= PLAIN_HEADER_MAX;
    // '=' and '?' are both atom characters, so the atom test alone would let an encoded-word
    // lookalike through.
    bool printable = is_printable_ascii(display_name) && display_name.find("=?") == std::string_view::npos;
    bool atoms = true;
    for (unsigned char c : display_name)
        if (c != ' ' && !is_atext(c)) atoms = false;
    if (short_enough && printable && atoms && !has_irregular_blanks(display_name))
        phrase = display_name;
    else if (short_enough && printable)
        phrase = quote(display_name);
    else
        phrase = encoded_words(display_name);
    return phrase + " <" + std::string(address) + ">";
}

// One cursor, `pos`, is shared by the two lambdas and moves only forward. " text/plain ;charset =
// utf-8;" becomes "text/plain; charset=utf-8". Letter case and repeated parameters are kept.
std::optional<std::string> normalise_content_type(std::string_view text) {
    std::size_t pos = 0;
    auto skip_blanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    auto token = [&]() -> std::string_view {
        std::size_t start = pos;
        while (pos < text.size() && is_token_char(static_cast<unsigned char>(text[pos]))) ++pos;
        return text.substr(start, pos - start);
    };
    skip_blanks();
    std::string_view type = token();
    // No blank may stand before or after the '/': the token ends at the blank and the test fails.
    if (type.empty() || pos >= text.size() || text[pos] != '/') return std::nullopt;
    ++pos;
    std::string_view subtype = token();
    if (subtype.empty()) return std::nullopt;
    std::string out = std::string(type) + "/" + std::string(subtype);
    skip_blanks();
    while (pos < text.size()) {
        if (text[pos] != ';') return std::nullopt;
        ++pos;
        skip_blanks();
        if (pos == text.size()) break;  // a trailing ';'
        std::string_view attribute = token();
        if (attribute.empty()) return std::nullopt;
        skip_blanks();
        if (pos >= text.size() || text[pos] != '=') return std::nullopt;
        ++pos;
        skip_blanks();
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                auto c = static_cast<unsigned char>(text[pos]);
                if (c == '"') {
                    closed = true;
                    ++pos;
                    break;
                }
                if (c == '\\') {
                    // A backslash as the last character has nothing to escape.
                    if (++pos >= text.size()) return std::nullopt;
                    c = static_cast<unsigned char>(text[pos]);
                }
                // Applies to escaped characters as well, so a backslash cannot carry a line break
                // into the header.
                if ((c < 0x20 && c != '\t') || c > 0x7E) return std::nullopt;
                value += static_cast<char>(c);
                ++pos;
            }
            if (!closed) return std::nullopt;
            // The value was collected without its escapes, so quoting it again leaves only those
            // that are needed.
            value = quote(value);
        } else {
            value = token();
            if (value.empty()) return std::nullopt;
        }
        out += "; " + std::string(attribute) + "=" + value;
        skip_blanks();
    }
    return out;
}

std::string attachment_disposition(std::string_view file_name) {
    if (is_printable_ascii(file_name) && file_name.size() <= PLAIN_HEADER_MAX)
        return "attachment; filename=" + quote(file_name);
    // RFC 2231: percent-encoded UTF-8; attribute characters stay as they are.
    std::vector<std::string> pieces;  // one encoded character each, so a section never splits a %XX
    // '%', '\'' and '*' are missing from the list because they have a meaning in this notation;
    // they are percent-encoded like a space.
    for (unsigned char c : file_name) {
        if (is_alpha(c) || is_digit(c) ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
            pieces.emplace_back(1, static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            pieces.emplace_back(hex);
        }
    }
    // Starts with one empty section so that back() is valid. Sixty characters hold 20 escaped
    // bytes, so a name of 21 non-ASCII bytes takes two sections.
    std::vector<std::string> sections(1);
    for (const auto& p : pieces) {
        if (sections.back().size() + p.size() > PARAMETER_SECTION_MAX) sections.emplace_back();
        sections.back() += p;
    }
    if (sections.size() == 1) return "attachment; filename*=UTF-8''" + sections[0];
    std::string out = "attachment";
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The second '*' marks the section as percent-encoded; the charset is given in section 0
        // only.
        out += ";\r\n filename*" + std::to_string(i) + "*=";
        if (i == 0) out += "UTF-8''";
        out += sections[i];
    }
    return out;
}

std::string rfc5322_date(std::time_t when) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    // If the local time cannot be worked out, the date is given in UTC.
    if (::localtime_r(&when, &local) == nullptr) ::gmtime_r(&when, &local);
    // tm_gmtoff is in seconds east of UTC: -12600 gives -210 minutes, printed as "-0330". The sign
    // is taken off first, since dividing the negative number would put a minus into both fields.
    long offset_minutes = local.tm_gmtoff / 60;
    char sign = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", DAYS[local.tm_wday % 7],
                  local.tm_mday, MONTHS[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset_minutes / 60, offset_minutes % 60);
    return buf;
}

}  // namespace detail
}  // namespace pellax_core::feedback
