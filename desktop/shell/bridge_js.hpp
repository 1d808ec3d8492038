// The script the shell injects into the top-level document of the window: window.__PELLAX__ (see README.md).
#pragma once

#include <string>
#include <string_view>

namespace pellax_shell {

// The bridge for one process; `nonce` is the per-process secret that marks requests of the top-level document.
std::string bridge_script(std::string_view nonce);

}  // namespace pellax_shell
