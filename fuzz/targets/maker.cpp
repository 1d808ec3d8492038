// maker.json over the compiled-in defaults.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz_support.hpp"
#include <nlohmann/json.hpp>

#include "pellax_core/maker.hpp"

namespace maker = pellax_core::maker;
using nlohmann::json;

namespace {
std::filesystem::path file;

void write(std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pellax_fuzz::quiet_logs();
    char folder[] = "/dev/shm/pellax-fuzz-maker-XXXXXX";
    if (!::mkdtemp(folder)) __builtin_trap();
    file = std::filesystem::path(folder) / maker::MAKER_FILE_NAME;
    std::atexit([] { std::filesystem::remove_all(file.parent_path()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    write(text);
    const auto result = maker::load_from(file);
    if (result.error.empty()) return 0;
    // The error text never depends on the password: another password of the same kind gives the same text.
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || result.error.find("larger than") != std::string::npos) return 0;
    const auto password = doc.find("mailPassword");
    if (password == doc.end() || !password->is_string()) return 0;
    std::string other = password->get<std::string>();
    for (char& c : other)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) c = 'Q';
    *password = other;
    write(doc.dump());
    if (maker::load_from(file).error != result.error) __builtin_trap();
    return 0;
}
