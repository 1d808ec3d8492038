#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace pellax_shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
    const AssetEntry* end = entries + count;
    const AssetEntry* it = std::lower_bound(entries, end, key,
                                            [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == end || it->key != key) return nullptr;
    return it;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    std::string plain(entry->plain_size, '\0');
    std::size_t out_size = plain.size();
    // An empty file compresses to a stream that still has to decode to zero bytes.
    auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
    std::uint8_t dummy = 0;
    if (BrotliDecoderDecompress(entry->size, entry->data, &out_size, plain.empty() ? &dummy : out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != entry->plain_size)
        return std::nullopt;
    return plain;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".webp", "image/webp"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& [e, type] : TYPES)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::string_view asset_key_for_path(std::string_view path) {
    if (path.empty() || path == "/") return "/index.html";
    return path;
}

}  // namespace pellax_shell
