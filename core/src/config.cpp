#include "pellax_core/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pellax_core/log.hpp"
#include "pellax_core/text.hpp"

namespace pellax_core::config {

namespace {

constexpr const char* LOG_TARGET = "pellax_core::config";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
// How long a save waits for another process's save before going ahead without the folder lock.
constexpr std::chrono::milliseconds FOLDER_LOCK_WAIT{2000};
constexpr std::chrono::milliseconds FOLDER_LOCK_POLL{5};
// Arrays and objects nested deeper than this make the file unreadable: far beyond any real settings, and a
// deep document costs time and memory out of all proportion when it is printed or answered.
constexpr int MAX_NESTING = 128;
// The fields of the wsApi array form, by position; the reader and whoever looks for a field go by this.
constexpr std::string_view WS_API_ARRAY_FIELDS[] = {"port", "enabled", "faderMaxPlus10Db", "token"};

std::string system_text(int error) {
    return std::system_category().message(error);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::filesystem::path home_dir() {
    if (auto home = env("HOME")) return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "/";
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports the close error, which for a written file can be the first sign of a failed
    // write.
    int close_checked() {
        const int result = ::close(fd);
        fd = -1;
        return result == 0 ? 0 : errno;
    }
};

// Creates `dir` and its missing parents; the folders it creates are private to the user (0700).
std::optional<std::string> create_folder(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& component : dir) {
        partial /= component;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat info {};
        if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return "create " + dir.string() + ": " + system_text(error == EEXIST ? ENOTDIR : error);
    }
    return std::nullopt;
}

// Holds an exclusive flock on the settings folder so that saves of two processes never interleave their
// read-merge-write. Best effort: where the folder cannot be opened or locked (or another process holds the
// lock for longer than FOLDER_LOCK_WAIT) the save goes ahead unlocked rather than hang the caller.
class FolderLock {
  public:
    explicit FolderLock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.fd < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + FOLDER_LOCK_WAIT;
        while (::flock(fd_.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                PELLAX_LOG_WARN(LOG_TARGET, "settings folder {} not locked: {}", dir.string(),
                                system_text(errno));
                return;
            }
            std::this_thread::sleep_for(FOLDER_LOCK_POLL);
        }
    }
    // The folder's descriptor, for the fsync after the rename; -1 when it could not be opened.
    int fd() const { return fd_.fd; }

  private:
    Fd fd_;  // closing it releases the lock
};

// Writes the whole text to `path` (created 0600, not through a link) and flushes it to the disk.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view text) {
    const auto fail = [&](int error) { return "write " + path.string() + ": " + system_text(error); };
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0) return fail(errno);
    // A leftover temporary file of an earlier run keeps its mode through O_TRUNC.
    int error = ::fchmod(file.fd, 0600) == 0 ? 0 : errno;
    std::size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(file.fd) != 0) error = errno;
    const int close_error = file.close_checked();
    if (error == 0) error = close_error;
    if (error != 0) {
        ::unlink(path.c_str());  // a partial file must not sit on a full disk
        return fail(error);
    }
    return std::nullopt;
}

std::string strip_exception_id(std::string_view what) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the rest names what and where.
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Whether arrays and objects nest deeper than `limit` levels in `value` (itself the first); without
// recursion, so a deep value cannot exhaust the stack.
bool nested_deeper_than(const nlohmann::json& value, int limit) {
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *item) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string too_deep_text() {
    return "arrays and objects nested deeper than " + std::to_string(MAX_NESTING) + " levels";
}

// Serialises saves within the process (the folder lock covers other processes).
std::mutex& save_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool read_port(const nlohmann::json& value, std::uint16_t& port) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > 65535) return false;
        port = static_cast<std::uint16_t>(n);
        return true;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || n > 65535) return false;
        port = static_cast<std::uint16_t>(n);
        return true;
    }
    return false;
}

bool read_bool(const nlohmann::json& value, bool& flag) {
    if (!value.is_boolean()) return false;
    flag = value.get<bool>();
    return true;
}

bool read_text(const nlohmann::json& value, std::string& text) {
    if (!value.is_string()) return false;
    text = value.get<std::string>();
    return true;
}

}  // namespace

std::filesystem::path settings_dir() {
    std::filesystem::path base;
    if (auto program_data = env("ProgramData"); program_data && text::is_utf8(*program_data)) {
        base = *program_data;
    } else if (auto config_home = env("XDG_CONFIG_HOME"); config_home && config_home->front() == '/') {
        base = *config_home;  // a relative value is invalid by the XDG rules and ignored
    } else {
        base = home_dir() / ".config";
    }
    return base / "Tessaverde" / "Vannodore" / "Pellax";
}

std::filesystem::path settings_path() {
    return settings_dir() / SETTINGS_FILE;
}

JsonOrError read_settings() {
    const auto path = settings_path();
    const auto fail = [&](int error) {
        return JsonOrError{std::nullopt, "read " + path.string() + ": " + system_text(error)};
    };

    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {nlohmann::json::object(), {}};
        return fail(errno);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!text::is_utf8(text)) return fail(EILSEQ);

    std::string_view rest = text;
    while (rest.starts_with(BOM)) rest.remove_prefix(BOM.size());
    struct TooDeep {};
    const auto bound_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // depth counts the containers around this one
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= MAX_NESTING)
            throw TooDeep{};
        return true;
    };
    try {
        return {nlohmann::json::parse(rest, bound_depth), {}};
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, path.string() + ": not valid JSON: " + strip_exception_id(e.what())};
    } catch (const TooDeep&) {
        return {std::nullopt, path.string() + ": not valid JSON: " + too_deep_text()};
    }
}

std::optional<std::string> merge_settings(const nlohmann::json& patch) {
    const auto dir = settings_dir();
    const auto path = dir / SETTINGS_FILE;
    const auto tmp = dir / (std::string(SETTINGS_FILE) + "." + std::to_string(::getpid()) + ".tmp");

    std::lock_guard guard(save_mutex());
    if (auto error = create_folder(dir)) return error;
    FolderLock folder(dir);

    auto stored = read_settings();
    if (!stored.value) return stored.error;
    // A file the reader refuses would block every later save. The stored document is within the bound, and a
    // patch's values land as deep as they stand in the patch, so the patch alone decides (before any copy of
    // it, which would recurse as deep as it nests).
    if (nested_deeper_than(patch, MAX_NESTING)) return "write " + tmp.string() + ": " + too_deep_text();
    nlohmann::json document = std::move(*stored.value);
    if (document.is_object() && patch.is_object()) {
        for (const auto& [key, value] : patch.items()) document[key] = value;
    } else {
        document = patch;
    }

    std::string text;
    try {
        text = document.dump(2);
    } catch (const nlohmann::json::exception& e) {  // a string that is not UTF-8
        return "write " + tmp.string() + ": " + strip_exception_id(e.what());
    }
    if (auto error = write_file(tmp, text)) return error;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return "rename to " + path.string() + ": " + system_text(errno);
    // Makes the rename itself durable; a failure here leaves a correct file that may revert after a power
    // cut.
    if (folder.fd() >= 0) ::fsync(folder.fd());

    PELLAX_LOG_INFO(LOG_TARGET, "settings saved to {}", path.string());
    return std::nullopt;
}

std::optional<UdpSettings> udp_settings_from_value(const nlohmann::json& value) {
    UdpSettings settings;
    if (value.is_object()) {
        const auto port = value.find("port");
        const auto enabled = value.find("enabled");
        if (port == value.end() || enabled == value.end()) return std::nullopt;
        if (!read_port(*port, settings.port) || !read_bool(*enabled, settings.enabled)) return std::nullopt;
        return settings;
    }
    if (value.is_array()) {
        if (value.size() != 2) return std::nullopt;
        if (!read_port(value[0], settings.port) || !read_bool(value[1], settings.enabled))
            return std::nullopt;
        return settings;
    }
    return std::nullopt;
}

std::optional<WsApiSettings> ws_api_settings_from_value(const nlohmann::json& value) {
    WsApiSettings settings;
    if (value.is_object()) {
        const auto port = value.find("port");
        const auto enabled = value.find("enabled");
        if (port == value.end() || enabled == value.end()) return std::nullopt;
        if (!read_port(*port, settings.port) || !read_bool(*enabled, settings.enabled)) return std::nullopt;
        if (const auto top = value.find("faderMaxPlus10Db");
            top != value.end() && !read_bool(*top, settings.faderMaxPlus10Db))
            return std::nullopt;
        if (const auto token = value.find("token");
            token != value.end() && !read_text(*token, settings.token))
            return std::nullopt;
        return settings;
    }
    if (value.is_array()) {
        // The same rules as the object form, each element under the key of its place.
        if (value.size() < 2 || value.size() > std::size(WS_API_ARRAY_FIELDS)) return std::nullopt;
        nlohmann::json keyed = nlohmann::json::object();
        for (std::size_t i = 0; i < value.size(); ++i) keyed[std::string(WS_API_ARRAY_FIELDS[i])] = value[i];
        return ws_api_settings_from_value(keyed);
    }
    return std::nullopt;
}

std::optional<std::size_t> ws_api_array_position(std::string_view key) {
    for (std::size_t i = 0; i < std::size(WS_API_ARRAY_FIELDS); ++i)
        if (WS_API_ARRAY_FIELDS[i] == key) return i;
    return std::nullopt;
}

nlohmann::json udp_settings_to_value(const UdpSettings& settings) {
    return {{"port", settings.port}, {"enabled", settings.enabled}};
}

nlohmann::json ws_api_settings_to_value(const WsApiSettings& settings) {
    return {{"port", settings.port},
            {"enabled", settings.enabled},
            {"faderMaxPlus10Db", settings.faderMaxPlus10Db},
            {"token", settings.token}};
}

namespace {

template <typename Record, typename Reader>
Record read_section(const char* key, Reader reader) {
    const auto stored = read_settings();
    if (!stored.value || !stored.value->is_object()) return Record{};
    const auto section = stored.value->find(key);
    if (section == stored.value->end()) return Record{};
    return reader(*section).value_or(Record{});
}

}  // namespace

UdpSettings read_udp_settings() {
    return read_section<UdpSettings>("udp", udp_settings_from_value);
}

WsApiSettings read_ws_api_settings() {
    return read_section<WsApiSettings>("wsApi", ws_api_settings_from_value);
}

}  // namespace pellax_core::config
