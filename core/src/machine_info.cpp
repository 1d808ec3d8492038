#include "pellax_core/machine_info.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "pellax_core/text.hpp"

namespace pellax_core::machine_info {

namespace {

namespace fs = std::filesystem;

// sysfs and procfs files are tiny; anything longer is not what we look for.
constexpr std::size_t READ_LIMIT = 1 << 20;

// Board serials that firmware vendors leave unset; the product name says more than these.
constexpr std::array<std::string_view, 2> PLACEHOLDER_SERIALS = {"to be filled", "default string"};

std::optional<std::string> read_text_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // e.g. board_serial, readable by root only on most systems
    std::string bytes;
    std::array<char, 4096> buffer{};
    bool failed = false;
    while (bytes.size() < READ_LIMIT) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return text::utf8_lossy(bytes);
}

std::string trim(std::string_view s) { return std::string(pellax_core::text::trim_white_space(s)); }

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ascii_upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string read_cpu(const fs::path& root) {
    const auto cpuinfo = read_text_file(root / "proc/cpuinfo");
    if (!cpuinfo) return {};
    std::string_view rest = *cpuinfo;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) == "model name") return trim(line.substr(colon + 1));
    }
    return {};
}

bool is_placeholder_serial(const std::optional<std::string>& serial) {
    if (!serial || trim(*serial).empty()) return true;
    const auto lower = ascii_lower(*serial);
    return std::any_of(PLACEHOLDER_SERIALS.begin(), PLACEHOLDER_SERIALS.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::string read_mainboard(const fs::path& root) {
    const fs::path dmi = root / "sys/class/dmi/id";
    const auto serial = read_text_file(dmi / "board_serial");
    if (!is_placeholder_serial(serial)) return trim(*serial);
    return trim(read_text_file(dmi / "board_name").value_or(""));
}

bool is_zero_address(std::string_view address) {
    return std::all_of(address.begin(), address.end(), [](char c) { return c == '0' || c == ':'; });
}

// The first interface by name with a bus device behind it (not lo, a bridge, a veth or a tunnel) and a usable
// address. Name order stays the same across boots, unlike interface index order.
std::string read_mac(const fs::path& root) {
    const fs::path net = root / "sys/class/net";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!fs::exists(fs::symlink_status(net / name / "device", ec))) continue;
        const auto address = trim(read_text_file(net / name / "address").value_or(""));
        if (address.empty() || is_zero_address(address)) continue;
        return ascii_upper(address);
    }
    return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

HardwareParts read_hardware_parts(const fs::path& root) {
    try {
        return {read_cpu(root), read_mainboard(root), read_mac(root)};
    } catch (const std::exception&) {  // allocation failure; the serial then comes from empty parts
        return {};
    }
}

std::string serial_from_parts(const HardwareParts& parts) {
    const auto hex = sha256_hex(parts.cpu + "|" + parts.mainboard + "|" + parts.mac);
    return std::string(SERIAL_PREFIX) + hex.substr(0, SERIAL_HEX_DIGITS);
}

std::string compute_machine_serial() {
    return serial_from_parts(read_hardware_parts("/"));
}

std::string machine_serial_cached() {
    static detail::SerialCell cell;
    return cell.get(compute_machine_serial);
}

}  // namespace pellax_core::machine_info
