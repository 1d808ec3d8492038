// The compiled-in asset table: every file of the page's build output, brotli-compressed, looked up by its exact
// path and decompressed when served.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellax_shell {

struct AssetEntry {
    std::string_view key;          // "/assets/index-x.js": leading '/', '/' separators, exact bytes
    const unsigned char* data;     // one brotli stream in the program image
    std::size_t size;              // compressed size
    std::size_t plain_size;        // size after decompression
};

struct AssetTable {
    const AssetEntry* entries = nullptr;  // sorted by key, byte order
    std::size_t count = 0;
    std::string_view script_hash;  // "'sha256-<base64>'" of the page script; unused while no policy is set

    // Exact, case-sensitive match; no normalisation.
    const AssetEntry* find(std::string_view key) const;
    // The entry's plain bytes, or nothing when the key is not in the table or its stream does not decompress.
    std::optional<std::string> lookup(std::string_view key) const;
};

// The content type the page relies on for a served path, by its extension.
std::string_view content_type_for(std::string_view path);

// The table key a request path names: "/" serves "/index.html".
std::string_view asset_key_for_path(std::string_view path);

}  // namespace pellax_shell
