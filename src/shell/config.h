#pragma once
// The application context: fixed when the application is built, never read from disk.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Asset {
    std::string_view key;           // the path the page asks for, e.g. "/index.html"
    std::string_view compressed;    // Brotli
    size_t size;                    // decompressed bytes
    std::string_view script_hash;   // for "/index.html": the CSP hash source of its scripts, else empty
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string window_label;
    std::string window_title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    std::string csp;                      // the page's content security policy, without the script hash
    std::vector<std::string> update_endpoints;
    std::string update_pubkey;            // Base64 of the two-line minisign public key file, or empty
    std::string release_pubkey;           // the release-branch key, same form; kept apart from the updater entry
    std::string install_prefix;           // the installed tree that updates replace; empty: above the executable's bin/
    const std::vector<Asset>* assets = nullptr;
    std::vector<uint8_t> icon_rgba;       // 32 x 32 RGBA, the default window icon
    int icon_width = 0, icon_height = 0;
};

// Builds the context from what the build embedded.
Config build_context();

}  // namespace shell
