// The machine serial: "TAMX" and the first 24 hex digits of the SHA-256 of "cpu|mainboard|mac", read from the
// processor name, the mainboard's serial (or product name) and the MAC of the first physical network
// interface.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace pellax_core::machine_info {

inline constexpr std::string_view SERIAL_PREFIX = "TAMX";
inline constexpr std::size_t SERIAL_HEX_DIGITS = 24;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The three identifiers, each possibly empty.
struct HardwareParts {
    std::string cpu;        // processor name, trimmed
    std::string mainboard;  // board serial, or board product name when the serial is a placeholder
    std::string mac;        // "AA:BB:CC:DD:EE:FF", upper case
};

// Reads the identifiers under `root` ("/" on a real machine): proc/cpuinfo's first "model name";
// sys/class/dmi/id/board_serial unless empty, blank, unreadable or a placeholder ("To be filled", "Default
// string"), else sys/class/dmi/id/board_name; the address of the first interface by name in sys/class/net
// that has a device behind it and a non-zero address. Whatever cannot be read gives an empty part. Contents
// are read as UTF-8 with invalid sequences replaced by U+FFFD, and trimmed.
HardwareParts read_hardware_parts(const std::filesystem::path& root = "/");

// "TAMX" + the first 24 hex digits of sha256(cpu "|" mainboard "|" mac); three empty parts hash "||".
std::string serial_from_parts(const HardwareParts& parts);

// Reads this machine's identifiers and derives the serial. Never fails.
std::string compute_machine_serial();

// The serial, computed on the first call of the process and then served from memory. Thread safe: a caller
// that arrives while the first computation runs waits for it.
std::string machine_serial_cached();

namespace detail {

// A once-only cell: the first get() runs `compute`, concurrent callers wait for it, later callers get the
// stored text. The value never changes afterwards.
class SerialCell {
  public:
    const std::string& get(const std::function<std::string()>& compute) {
        std::call_once(once_, [&] { value_ = compute(); });
        return value_;
    }

  private:
    std::once_flag once_;
    std::string value_;  // written once inside call_once, read-only afterwards
};

}  // namespace detail

}  // namespace pellax_core::machine_info
