/*
 * Verifies minisign signatures with libsodium, over bytes in memory or over a file.
 * trusted_comment, verify and verify_file all start with read_signature, which decodes the text,
 * matches the key id and verifies the trusted comment. The latter two then give
 * check_file_signature either the content itself or its digest, as `prehashed` demands.
 * trusted_comment stops after the first stage, so its success says nothing about the contents of a
 * package.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <mutex>
#include <vector>

#include "util/text.h"

namespace velmora::updates {
namespace {

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. If the lambda throws, the flag stays unset and the next call tries again; the exception
// passes through functions that otherwise return their errors.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

// The result is a view into the same storage as `s`, so it must not outlive that text.
std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits into views of `text`, without line endings. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", and empty text gives no lines at all.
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
// The closing space belongs to the prefix. It is cut off with it, because the global signature
// covers only the text that follows.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    init_sodium();
    text = trim_ws(text);
    // Four characters give at most three bytes, with three bytes spare for an incomplete group:
    // the 56 characters of a public key get room for 45 bytes and use 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character without failing.
    // Comparing `end` with the end of the text is what refuses trailing rubbish and line breaks
    // inside it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("not Base64 text"));
    out.resize(len);
    return out;
}

// There are two layers of Base64: the outer one holds the whole key file, the inner one its key
// line. Every failure gives the same message.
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
    // The 42 bytes are the kind "Ed" (2), the key id (8) and the Ed25519 key (32), which is where
    // the copy offsets 2 and 10 come from.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(bad);
    // Blank lines after the key are tolerated; any other text there makes the whole key invalid.
    for (size_t j = i + 1; j < ls.size(); ++j)
        if (!trim_ws(ls[j]).empty()) return std::unexpected(bad);
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

namespace {

struct Signature {
    std::string file_signature;  // the 74 bytes of line 2: kind, key id, Ed25519 signature
    bool prehashed = false;
    std::string comment;         // the trusted comment, verified
};

// Reads the four lines and checks everything that does not need the file: the key, and the trusted
// comment's global signature, which binds the comment to the file signature.
std::expected<Signature, std::string> read_signature(const PublicKey& key, std::string_view signature) {
    init_sodium();
    const std::string malformed = "the update's signature is not a minisign signature";
    auto file = base64_decode(signature);
    if (!file) return std::unexpected(malformed);
    auto ls = lines(*file);
    // The count is tested first, as the lines are indexed directly from here on.
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return std::unexpected(malformed);
    for (size_t j = 4; j < ls.size(); ++j)
        if (!trim_ws(ls[j]).empty()) return std::unexpected(malformed);
    auto sig = base64_decode(ls[1]);
    auto global = base64_decode(ls[3]);
    // The file signature line has 2 + 8 + 64 bytes and the global signature 64. These sizes make
    // the fixed offsets below valid.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(malformed);
    Signature out;
    // Only the case of the second letter separates the kinds: "ED" signs a digest, "Ed" the
    // content. Confusing them would make a good signature fail.
    if (sig->compare(0, 2, "ED") == 0)
        out.prehashed = true;
    else if (sig->compare(0, 2, "Ed") == 0)
        out.prehashed = false;
    else
        return std::unexpected(malformed);
    // The id is only a label and proves nothing. Comparing it first lets a wrong key have its own
    // message rather than appear as a forgery.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("the update was signed with another key than this build's"));
    out.comment = std::string(ls[2].substr(kTrusted.size()));
    // The signed message is the 64 bytes of the file signature followed directly by the comment. A
    // comment moved over from another signature therefore fails.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment += out.comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update's signature has a forged trusted comment"));
    // Moved only now, since the checks above still read from it.
    out.file_signature = std::move(*sig);
    return out;
}

// `message` must be the content for the legacy kind and the digest for the prehashed one; the
// caller chooses. The signature starts at offset 10, after the kind and key id.
std::expected<void, std::string> check_file_signature(const PublicKey& key, const Signature& sig,
                                                      const unsigned char* message, size_t length) {
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig.file_signature.data() + 10);
    if (crypto_sign_verify_detached(signature_bytes, message, length, key.key.data()) != 0)
        return std::unexpected(std::string("the update's signature does not match its contents"));
    return {};
}

}  // namespace

std::expected<std::string, std::string> trusted_comment(const PublicKey& key, std::string_view signature) {
    auto sig = read_signature(key, signature);
    if (!sig) return std::unexpected(sig.error());
    return std::move(sig->comment);
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view bytes, std::string_view signature) {
    auto sig = read_signature(key, signature);
    if (!sig) return std::unexpected(sig.error());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!sig->prehashed) return check_file_signature(key, *sig, data, bytes.size());
    // crypto_generichash_BYTES_MAX is 64, the length of a BLAKE2b-512 digest. A shorter digest
    // would be a different hash and would not verify.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
    return check_file_signature(key, *sig, digest, sizeof digest);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                             std::string_view signature) {
    // Done before the file is opened, so a malformed signature or wrong key costs no reading of a
    // large package.
    auto sig = read_signature(key, signature);
    if (!sig) return std::unexpected(sig.error());
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("couldn't read the update package " + file.string() + ": " + std::strerror(errno));
    // Closes the descriptor on every return below, including the error paths.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("couldn't read the update package: " + std::string(std::strerror(errno)));
    if (!sig->prehashed) {
        // The legacy kind signs the file itself; mapping it keeps it out of the heap, and its pages can be
        // dropped again under memory pressure.
        if (st.st_size == 0) return check_file_signature(key, *sig, nullptr, 0);
        // mmap refuses a length of zero, which is why an empty file is handled separately above.
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return std::unexpected("couldn't read the update package: " + std::string(std::strerror(errno)));
        auto ok = check_file_signature(key, *sig, static_cast<const unsigned char*>(map), static_cast<size_t>(st.st_size));
        ::munmap(map, static_cast<size_t>(st.st_size));
        // The result was computed before the mapping was removed and does not point into it.
        return ok;
    }
    crypto_generichash_state state;
    // No key and the full 64 bytes of output, the same parameters as in verify, so that both give
    // the same digest for the same content.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Pieces of 64 KiB keep memory use constant whatever the size of the package.
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("couldn't read the update package: " + std::string(std::strerror(errno)));
        // Zero means the end of the file; a short read merely adds fewer bytes to the hash.
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    return check_file_signature(key, *sig, digest, sizeof digest);
}

}  // namespace velmora::updates
