#include "pellax_core/maker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "maker_defaults.hpp"
#include "pellax_core/config.hpp"
#include "pellax_core/feedback.hpp"

namespace pellax_core::maker {
namespace {

// maker.json holds a handful of short texts; anything larger is not ours.
constexpr std::size_t MAKER_FILE_CAP = 64 * 1024;

struct Field {
    std::string_view key;
    std::string MakerSettings::*member;
};

constexpr Field FIELDS[] = {
    {"updateBaseUrl", &MakerSettings::update_base_url},
    {"mailRelay", &MakerSettings::mail_relay},
    {"feedbackMailbox", &MakerSettings::feedback_mailbox},
    {"mailUser", &MakerSettings::mail_user},
    {"mailPassword", &MakerSettings::mail_password},
};

// Keys of earlier versions whose values now belong to the page: skipped, so that an older file keeps its
// account and addresses.
constexpr std::string_view RETIRED_KEYS[] = {"newsUrl", "webSiteUrl"};

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

struct ReadOutcome {
    bool absent = false;
    std::string text;
    std::string error;
};

// Opened without blocking so a FIFO or device placed there cannot hang start-up.
ReadOutcome read_small_file(const std::filesystem::path& file) {
    ReadOutcome out;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            out.absent = true;
        else
            out.error = "read " + file.string() + ": " + std::strerror(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = file.string() + ": not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > MAKER_FILE_CAP) {
        out.error = file.string() + ": larger than " + std::to_string(MAKER_FILE_CAP) + " bytes";
    } else {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.error = "read " + file.string() + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            out.text.append(buf, static_cast<std::size_t>(n));
            if (out.text.size() > MAKER_FILE_CAP) {
                out.error = file.string() + ": larger than " + std::to_string(MAKER_FILE_CAP) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

// Checks one overridden value; the message names the key, never the value.
std::string check_value(std::string_view key, const std::string& value) {
    if (has_control(value)) return std::string(key) + " holds a control character";
    if (key == "updateBaseUrl") {
        // The version file carries the installer's SHA-256, so it must come over a verified channel.
        if (!starts_with(value, "https://") || value.size() == 8)
            return "updateBaseUrl must be an https:// URL";
    } else if (key == "mailRelay") {
        if (!feedback::parse_relay(value)) return "mailRelay must be host or host:port";
    } else if (key == "feedbackMailbox") {
        if (!feedback::is_valid_address(value)) return "feedbackMailbox is not a valid e-mail address";
    }
    return {};
}

}  // namespace

MakerSettings defaults() {
    MakerSettings s;
    s.update_base_url = detail::DEFAULT_UPDATE_BASE_URL;
    s.mail_relay = detail::DEFAULT_MAIL_RELAY;
    s.feedback_mailbox = detail::DEFAULT_FEEDBACK_MAILBOX;
    return s;
}

LoadResult load() {
    return load_from(config::settings_dir() / MAKER_FILE_NAME);
}

LoadResult load_from(const std::filesystem::path& file) {
    LoadResult result{defaults(), {}, {}};
    ReadOutcome read = read_small_file(file);
    if (read.absent) return result;
    if (!read.error.empty()) {
        result.error = read.error;
        return result;
    }
    // The parser's own message quotes the text it stopped at, which may be the password: say no more than
    // this.
    auto doc = nlohmann::json::parse(read.text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        result.error = file.string() + ": not valid JSON";
        return result;
    }
    if (!doc.is_object()) {
        result.error = file.string() + ": not a JSON object";
        return result;
    }
    MakerSettings merged = defaults();
    std::string skipped;
    for (const auto& [key, value] : doc.items()) {
        const Field* field = nullptr;
        for (const auto& f : FIELDS)
            if (f.key == key) field = &f;
        if (!field && std::ranges::find(RETIRED_KEYS, key) != std::end(RETIRED_KEYS)) {
            skipped += (skipped.empty() ? "" : ", ") + key;
            continue;
        }
        if (!field) {
            result.error = file.string() + ": unknown key " + nlohmann::json(key).dump();
            return result;
        }
        if (!value.is_string()) {
            result.error = file.string() + ": " + key + " must be a text";
            return result;
        }
        std::string text = value.get<std::string>();
        if (std::string why = check_value(key, text); !why.empty()) {
            result.error = file.string() + ": " + why;
            return result;
        }
        merged.*(field->member) = std::move(text);
    }
    result.settings = std::move(merged);
    if (!skipped.empty()) result.notice = file.string() + ": " + skipped + " no longer used; skipped";
    return result;
}

void report_load_error(std::FILE* out) {
    const LoadResult result = load();
    if (!result.error.empty())
        std::fprintf(out, "pellax: %s; the built-in maker settings are used\n", result.error.c_str());
    else if (!result.notice.empty())
        std::fprintf(out, "pellax: %s\n", result.notice.c_str());
    else
        return;
    std::fflush(out);
}

}  // namespace pellax_core::maker
