#pragma once
// Serving the embedded front end: exact key match, index.html for anything else (so a reload on any
// route still starts the page), the content security policy with every HTML answer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/config.h"

namespace shell {

struct Served {
    std::string key;                  // the asset answered
    std::string body;                 // decompressed bytes
    std::string mime;
    std::optional<std::string> csp;   // for HTML answers
};

std::expected<Served, std::string> serve_asset(const Config& config, std::string_view path);

// The policy with the page's script hash added to its script sources.
std::string policy_with_script_hash(const std::string& csp, std::string_view script_hash);

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, size_t size);

}  // namespace shell
