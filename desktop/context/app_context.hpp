// The program's compiled-in application context: identity, the window `main`, the access rules, the icon and the
// table of embedded assets.
#pragma once

#include "shell/context.hpp"

namespace pellax_desktop {

inline constexpr const char* IDENTIFIER = "ch.tessaverde.vannodore.pellax";
inline constexpr const char* PRODUCT_NAME = "Vannodore Pellax";
inline constexpr const char* PACKAGE_VERSION = "35.9.24";
// The maker's news page, the one web page the page shows (in a frame of the News dialog).
inline constexpr const char* NEWS_ORIGIN = "https://vannodore.example";

// Built from literals; throws only when one of them does not parse, which the program's literals never do.
pellax_shell::AppContext build_app_context();

// The same context with another asset table (the fixture page of the whole-program tests).
pellax_shell::AppContext build_app_context_with(const pellax_shell::AssetTable& assets);

}  // namespace pellax_desktop

// Defined by the generated asset source linked into the program.
const pellax_shell::AssetTable& pellax_embedded_assets();
