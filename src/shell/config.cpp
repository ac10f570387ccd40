/*
 * Fills the application context from build-time constants and the embedded assets and icon.
 */
#include "shell/config.h"

#include "build_config.h"
#include "shell/embedded.h"

namespace shell {

Config build_context() {
    Config c;
    c.product_name = "velmora";
    c.version = VELMORA_VERSION;
    c.identifier = VELMORA_IDENTIFIER;
    c.window_label = "main";
    c.window_title = "velmora";
    c.width = 1280;
    c.height = 800;
    c.min_width = 720;
    c.min_height = 480;
    c.csp =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*";
    c.update_endpoints = {VELMORA_UPDATE_FEED};
    c.update_pubkey = VELMORA_UPDATE_PUBKEY;
    c.release_pubkey = VELMORA_RELEASE_PUBKEY;
    // Points at the embedded table, so copies of the Config share it.
    c.assets = &embedded::assets();
    auto icon = embedded::icon_rgba();
    c.icon_rgba.assign(icon.begin(), icon.end());
    // Stated, not measured: 32 x 32 pixels at 4 bytes each need 4096 bytes in icon_rgba.
    c.icon_width = 32;
    c.icon_height = 32;
    return c;
}

}  // namespace shell
