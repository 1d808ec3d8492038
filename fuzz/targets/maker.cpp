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
}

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
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto result = maker::load_from(file);
    if (result.error.empty()) return 0;
    // The error text never quotes the password.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_object() && result.error.find("unknown key") == std::string::npos) {
        const auto password = doc.find("mailPassword");
        if (password != doc.end() && password->is_string()) {
            const auto& secret = password->get_ref<const std::string&>();
            if (secret.size() >= 16 && result.error.find(secret) != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
