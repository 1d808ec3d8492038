// The Origin field of a handshake. Browsers name the page that opens a WebSocket there; a page from the
// internet must not reach the console port through a browser inside the studio (cross-site WebSocket
// hijacking).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "pellax_core/ws_api_detail.hpp"

namespace pellax_core::ws_api {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool valid_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s.front())) return false;
    for (const char c : s) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// One to five digits, at most 65535.
bool valid_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    std::uint32_t value = 0;
    for (const char c : s) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

// 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16; `a` in network order.
bool studio_ipv4(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// ::1, fc00::/7, fe80::/10, and an IPv4-mapped address by the IPv4 rules.
bool studio_ipv6(const in6_addr& addr) {
    const auto* b = addr.s6_addr;
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(loopback.begin(), loopback.end(), b)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), b)) return studio_ipv4({b[12], b[13], b[14], b[15]});
    return false;
}

// A host name or an IPv4 literal, already lower-case.
bool studio_host(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::string_view rest = host;
    std::string_view last;
    std::size_t labels = 0;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        for (const char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
        }
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // A name whose last label is a number is an address: it must be written as one.
    const bool numeric = std::all_of(last.begin(), last.end(), is_digit) || last.starts_with("0x");
    if (numeric) {
        std::array<std::uint8_t, 4> a{};
        if (::inet_pton(AF_INET, host.c_str(), a.data()) != 1) return false;
        return studio_ipv4(a);
    }
    return labels == 1 || last == "local";  // "localhost" is a single label
}

}  // namespace

bool origin_allowed(std::string_view origin) {
    while (!origin.empty() && (origin.front() == ' ' || origin.front() == '\t')) origin.remove_prefix(1);
    while (!origin.empty() && (origin.back() == ' ' || origin.back() == '\t')) origin.remove_suffix(1);
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos || !valid_scheme(origin.substr(0, sep))) return false;  // "null" too
    std::string_view rest = origin.substr(sep + 3);
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
        in6_addr addr{};
        return ::inet_pton(AF_INET6, literal.c_str(), &addr) == 1 && studio_ipv6(addr);
    }
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && !valid_port(rest.substr(colon + 1))) return false;
    std::string host(rest.substr(0, colon));
    for (char& c : host) c = lower(c);
    return studio_host(host);
}

}  // namespace pellax_core::ws_api
