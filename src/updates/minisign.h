#pragma once
// minisign public keys and signatures, verified with libsodium (Ed25519; the prehashed "ED" kind signs
// the BLAKE2b-512 digest of the file, the legacy "Ed" kind the file itself). A signature counts only when
// both its file signature and its trusted comment's global signature verify.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::updates {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// The update key as configured: the Base64 text of the two-line minisign public-key file (white space
// around it ignored).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file);

// `signature` is the Base64 text of the four-line .minisig file, as a feed carries it.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view bytes, std::string_view signature);
// The same for a file, read in pieces so that a large package never sits in memory whole.
std::expected<void, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                             std::string_view signature);

// The signature's trusted comment, once its global signature verifies: what the signer vouched for
// besides the bytes, readable before the file itself is at hand.
std::expected<std::string, std::string> trusted_comment(const PublicKey& key, std::string_view signature);

// Standard Base64 (with padding) to bytes; white space around the text is ignored.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velmora::updates
