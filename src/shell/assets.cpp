/*
 * Answers a page's request from the embedded asset table without touching the disk. The path loses
 * its query or fragment, picks a table entry, and that entry's bytes are decompressed and labelled
 * with a type taken from its key. An HTML answer also gets the configured policy, extended by the
 * entry's script hash. Failures come back as error text.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace shell {
namespace {

// The last dot decides, so "/app.min.js" gives "js"; the match is case-sensitive, and a key
// without a dot gets the generic type.
std::string mime_for(std::string_view key) {
    auto dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "json") return "application/json";
    if (ext == "woff2") return "font/woff2";
    if (ext == "ico") return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, size_t size) {
    std::string out(size, '\0');
    // Goes in as the room in `out` and comes back as the bytes written, so a stream shorter than
    // the recorded size is caught below.
    size_t decoded = size;
    auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &decoded,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != size)
        return std::unexpected(std::string("an embedded file is damaged"));
    return out;
}

std::string policy_with_script_hash(const std::string& csp, std::string_view script_hash) {
    // Browsers honour only the first script-src of a policy, so `csp` must not carry one of its
    // own.
    if (script_hash.empty()) return csp;
    return csp + "; script-src 'self' " + std::string(script_hash);
}

std::expected<Served, std::string> serve_asset(const Config& config, std::string_view path) {
    if (!config.assets) return std::unexpected(std::string("no embedded files"));
    // A query or fragment never names another file.
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    const Asset* found = nullptr;
    const Asset* index = nullptr;
    for (const auto& a : *config.assets) {
        if (a.key == path) found = &a;
        if (a.key == "/index.html") index = &a;
    }
    if (!found) found = index;
    if (!found) return std::unexpected(std::string("no index.html among the embedded files"));
    auto body = brotli_decompress(found->compressed, found->size);
    if (!body) return std::unexpected(body.error());
    // Key and type come from the entry found, not the path asked for: "/settings" falling back
    // answers as "/index.html", text/html.
    Served s{std::string(found->key), std::move(*body), mime_for(found->key), std::nullopt};
    if (s.mime == "text/html") s.csp = policy_with_script_hash(config.csp, found->script_hash);
    return s;
}

}  // namespace shell
