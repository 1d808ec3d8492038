// The send_feedback payload as the page sends it, then the header texts the mail is built from: none of them
// may carry a line break that is not a fold, which would let the payload add header lines of its own.
#include <string>
#include <string_view>

#include "commands.hpp"
#include "feedback_mime.hpp"
#include "pellax_core/feedback.hpp"
#include "pellax_core/text.hpp"

namespace feedback = pellax_core::feedback;
namespace mime = pellax_core::feedback::detail;
using nlohmann::json;

namespace {

// CR LF only as a fold: followed by a space or a tab.
void check_header(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\r' && value[i] != '\n') continue;
        if (value[i] != '\r' || i + 2 >= value.size() || value[i + 1] != '\n' ||
            (value[i + 2] != ' ' && value[i + 2] != '\t'))
            __builtin_trap();
        i += 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
    if (value.is_discarded()) return 0;
    std::string why;
    const auto payload = pellax_desktop::read_feedback_payload(value, why);
    if (!payload) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    // The checks the mail makes before it writes a header.
    const std::string from(pellax_core::text::trim_white_space(payload->fromEmail));
    if (!from.empty() && !feedback::is_valid_address(from)) return 0;
    const std::string name(from.empty() ? std::string_view() : pellax_core::text::trim_white_space(payload->displayName));
    if (mime::has_line_break(name) || mime::has_line_break(payload->subject)) return 0;
    for (const auto& a : payload->attachments)
        if (mime::has_line_break(a.name)) return 0;

    check_header(mime::encode_unstructured(payload->subject));
    if (!from.empty()) check_header(mime::format_mailbox(name, from));
    for (const auto& a : payload->attachments) {
        if (const auto type = mime::normalise_content_type(a.mime)) check_header(*type);
        check_header(mime::attachment_disposition(a.name));
    }
    return 0;
}
