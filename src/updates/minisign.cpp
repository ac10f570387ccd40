#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "util/text.h"

namespace velmora::updates {
namespace {

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    init_sodium();
    text = trim_ws(text);
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("not Base64 text"));
    out.resize(len);
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file) {
    const std::string bad = "the update public key is not a minisign public key";
    auto file = base64_decode(base64_of_file);
    if (!file) return std::unexpected(bad);
    auto ls = lines(*file);
    // An optional untrusted comment, then the key line.
    size_t i = 0;
    if (i < ls.size() && ls[i].starts_with(kUntrusted)) ++i;
    if (i >= ls.size()) return std::unexpected(bad);
    auto raw = base64_decode(ls[i]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(bad);
    for (size_t j = i + 1; j < ls.size(); ++j)
        if (!trim_ws(ls[j]).empty()) return std::unexpected(bad);
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view bytes, std::string_view signature) {
    init_sodium();
    const std::string malformed = "the update's signature is not a minisign signature";
    auto file = base64_decode(signature);
    if (!file) return std::unexpected(malformed);
    auto ls = lines(*file);
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return std::unexpected(malformed);
    for (size_t j = 4; j < ls.size(); ++j)
        if (!trim_ws(ls[j]).empty()) return std::unexpected(malformed);
    auto sig = base64_decode(ls[1]);
    auto global = base64_decode(ls[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(malformed);
    bool prehashed;
    if (sig->compare(0, 2, "ED") == 0)
        prehashed = true;
    else if (sig->compare(0, 2, "Ed") == 0)
        prehashed = false;
    else
        return std::unexpected(malformed);
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("the update was signed with another key than this build's"));

    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    const std::string bad = "the update's signature does not match its contents";
    int file_ok;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        file_ok = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
    } else {
        file_ok = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size(), key.key.data());
    }
    if (file_ok != 0) return std::unexpected(bad);
    // The trusted comment is signed together with the file signature.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment += ls[2].substr(kTrusted.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update's signature has a forged trusted comment"));
    return {};
}

}  // namespace velmora::updates
