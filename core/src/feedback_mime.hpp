// The header texts of the feedback mail that the mail library would otherwise write raw: encoded words for
// names and the subject, quoted display names, content types, file names and the Date header.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_core::feedback::detail {

// Whether the text holds CR or LF, which would end a header line and start another.
bool has_line_break(std::string_view text);

// An unstructured header value (Subject) that reads back as exactly `text`: written plain when it is short,
// printable ASCII without leading, trailing or doubled blanks and without "=?"; else as UTF-8 B encoded
// words, each at most 75 characters, whole characters only, folded onto continuation lines.
std::string encode_unstructured(std::string_view text);

// A mailbox: the address alone when the name is empty, else the name as atoms, a quoted string or encoded
// words, then "<address>".
std::string format_mailbox(std::string_view display_name, std::string_view address);

// A content type "type/subtype" with optional "; attribute=value" parameters (token or quoted-string values),
// re-written in a normal form; absent when it does not parse.
std::optional<std::string> normalise_content_type(std::string_view text);

// Content-Disposition value of an attachment: a quoted file name when it is short printable ASCII, else the
// RFC 2231 UTF-8 form, split into numbered sections when long.
std::string attachment_disposition(std::string_view file_name);

// RFC 5322 date of `when` in local time, e.g. "Tue, 05 Mar 2024 14:03:09 +0100"; independent of the locale.
std::string rfc5322_date(std::time_t when);

}  // namespace pellax_core::feedback::detail
