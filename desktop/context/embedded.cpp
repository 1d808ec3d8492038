// Kept apart from app_context.cpp so that a program with another asset table does not need this one.
#include "context/app_context.hpp"

namespace pellax_desktop {

pellax_shell::AppContext build_app_context() { return build_app_context_with(pellax_embedded_assets()); }

}  // namespace pellax_desktop
