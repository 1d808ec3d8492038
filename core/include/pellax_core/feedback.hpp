// Feedback mail: the user's message, its attachments and the current settings (control-API token emptied) as
// one multipart e-mail, delivered through the maker's relay over SMTP with TLS from the first byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_core/maker.hpp"

namespace pellax_core::feedback {

inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 465;
inline constexpr std::string_view MAILBOX_DISPLAY_NAME = "Vannodore Pellax";
// Bounds the connect and every read or write on the SMTP connection.
inline constexpr std::chrono::seconds MAIL_TIMEOUT{60};

struct FeedbackAttachment {
    std::string name;  // file name
    std::string mime;  // content type; one that does not parse goes out as text/plain; charset=utf-8
    std::string data;  // content, used unchanged
};

struct FeedbackPayload {
    std::string displayName;  // trimmed; empty: a mailbox without a name
    std::string fromEmail;    // trimmed; empty: the mail goes out from the feedback mailbox, anonymous
    std::string subject;      // sent unchanged
    std::string htmlBody;
    std::vector<FeedbackAttachment> attachments;
};

struct SendResult {
    std::string error;  // empty when the relay accepted the mail
    bool ok() const { return error.empty(); }
};

// Builds and sends the mail through maker.mail_relay with maker's account. Blocks for the whole exchange
// (each connect, read or write bounded by MAIL_TIMEOUT). Nothing is retried and nothing is logged.
SendResult send_feedback_mail(const FeedbackPayload& payload, const maker::MakerSettings& maker);

// addr-spec without comments or folding: a dot-atom or quoted local part (ASCII), '@', and a domain of
// letter-digit-hyphen labels or an address literal [IPv4] / [IPv6:...].
bool is_valid_address(std::string_view address);

struct RelayAddress {
    std::string host;  // a DNS name or an IP address (IPv6 without brackets, IPv4 in its usual decimal form)
    std::uint16_t port = DEFAULT_RELAY_PORT;
};
// "host", "host:port", "[v6]" or "[v6]:port". A host of four runs of digits is read as
// http::decimal_dotted_quad reads it ("127.000.000.010" is 127.0.0.10); one with a part above 255 is refused.
std::optional<RelayAddress> parse_relay(std::string_view relay);

}  // namespace pellax_core::feedback
