#include "context/app_context.hpp"

#include <stdexcept>

// Generated at build time from the mark's drawing (tools/icon_render.cpp).
const unsigned char* pellax_window_icon(std::size_t* size);

namespace pellax_desktop {

namespace {

constexpr int ICON_SIZE = 32;

pellax_shell::AccessRules access_rules() {
    // The page subscribes to and drops events; no plugin command that changes or creates windows is granted.
    pellax_shell::AccessRules rules;
    const pellax_shell::GrantEntry main_local{"main", true};
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"}) rules.grants[key].push_back(main_local);
    return rules;
}

}  // namespace

pellax_shell::AppContext build_app_context_with(const pellax_shell::AssetTable& assets) {
    pellax_shell::AppContext ctx;
    ctx.config.product_name = PRODUCT_NAME;
    ctx.config.executable_name = "vannodore-pellax";
    ctx.config.version = PACKAGE_VERSION;
    ctx.config.identifier = IDENTIFIER;

    pellax_shell::WindowConfig main;
    main.label = "main";
    main.title = "Pellax";
    main.url = "index.html";
    main.width = 1280;
    main.height = 800;
    main.min_width = 1280;
    main.min_height = 800;
    main.visible = false;  // shown by the page through show_main_window once it has mounted
    ctx.config.windows.push_back(main);
    ctx.config.frame_origins = {NEWS_ORIGIN};

    ctx.assets = &assets;
    std::size_t icon_bytes = 0;
    ctx.icon.rgba = pellax_window_icon(&icon_bytes);
    if (icon_bytes != ICON_SIZE * ICON_SIZE * 4) throw std::runtime_error("window icon has the wrong size");
    ctx.icon.width = ctx.icon.height = ICON_SIZE;

    const auto version = pellax_shell::parse_semver(PACKAGE_VERSION);
    if (!version) throw std::runtime_error("package version does not parse");
    ctx.package_info = {PRODUCT_NAME, *version, "Tessaverde",
                        "Vannodore Pellax \u2014 control up to 99 Sonos zones from one desktop surface",
                        "vannodore-pellax"};
    ctx.access_rules = access_rules();
    return ctx;
}

}  // namespace pellax_desktop
