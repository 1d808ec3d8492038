#include "pellax_core/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "pellax_core/http.hpp"
#include "pellax_core/log.hpp"
#include "pellax_core/machine_info.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::update {
namespace {

constexpr const char* LOG_TARGET = "pellax_core::update";
constexpr std::string_view NO_DIGEST_ERROR =
    "update has no SHA-256 in version.txt \u2014 integrity not verified";

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::vector<std::string> version_file_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        auto lf = text.find('\n');
        lines.emplace_back(pellax_core::text::trim_white_space(text.substr(0, lf)));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Removes a download folder and what is in it; used when saving failed half-way.
void remove_quietly(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
}

// Writes the verified bytes to a file of its own in a new private folder. The folder is created by mkdtemp
// (0700, a fresh name, never an existing path) and the file with O_EXCL|O_NOFOLLOW, so no other local user
// can plant a link or swap the installer between the check and its start.
DownloadResult save_private(const std::string& bytes, const std::string& name) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return {std::nullopt, ec.message()};
    std::string dir_template = (tmp / "pellax-update-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) return {std::nullopt, std::strerror(errno)};
    std::filesystem::path dir = dir_template;
    std::filesystem::path file = dir / name;

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        remove_quietly(dir);
        return {std::nullopt, std::strerror(err)};
    }
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        remove_quietly(dir);
        return {std::nullopt, std::strerror(err)};
    }
    return {file, {}};
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["available"] = info.available;
    j["current"] = info.current;
    j["latest"] = info.latest;
    j["url"] = info.url;
    j["sha256"] = info.sha256;
    return j;
}

std::string url_in(std::string_view base_url, std::string_view name) {
    std::string url(base_url);
    if (url.empty() || url.back() != '/') url += '/';
    url += name;
    return url;
}

UpdateInfo fetch_update_info(std::string_view version_file_url, std::string_view default_installer_url) {
    UpdateInfo info;
    info.url = default_installer_url;
    if (auto text = http::http_get_text(version_file_url)) {
        auto lines = version_file_lines(*text);
        info.latest = lines[0];
        if (lines.size() > 1 && !lines[1].empty()) info.url = lines[1];
        if (lines.size() > 2) info.sha256 = lines[2];
    }
    auto latest = version_key(info.latest);
    auto current = version_key(CURRENT_VERSION);
    info.available = latest && current && *current < *latest;
    return info;
}

UpdateInfo check_update(std::string_view update_base_url) {
    return fetch_update_info(url_in(update_base_url, VERSION_FILE_NAME),
                             url_in(update_base_url, DEFAULT_INSTALLER_NAME));
}

std::string installer_file_name(std::string_view url) {
    std::string_view name = url.substr(url.rfind('/') + 1);  // npos + 1 == 0: the whole text
    if (name.empty() || name == "." || name == ".." || name.find_first_of("?\\:") != std::string_view::npos)
        return std::string(FALLBACK_FILE_NAME);
    return std::string(name);
}

DownloadResult download_update(std::string_view url, std::string_view sha256) {
    if (!starts_with(url, "https://") && !starts_with(url, "http://"))
        return {std::nullopt, "update URL must be http(s)://"};
    std::string_view expected = pellax_core::text::trim_white_space(sha256);
    if (expected.empty()) return {std::nullopt, std::string(NO_DIGEST_ERROR)};

    http::BytesOrError got = http::http_get_bytes(url);
    if (!got.bytes) return {std::nullopt, got.error};

    std::string actual = machine_info::sha256_hex(*got.bytes);
    if (!equal_ignoring_ascii_case(expected, actual))
        return {std::nullopt, "checksum mismatch: expected " + std::string(expected) + ", got " + actual};
    PELLAX_LOG_INFO(LOG_TARGET, "update checksum verified ({})", actual);

    return save_private(*got.bytes, installer_file_name(url));
}

}  // namespace pellax_core::update
