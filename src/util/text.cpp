/*
 * Checks, repairs, escapes and trims text, and reads and writes whole files, handing a failed
 * system call back as its error text. No state is kept between calls. quoted asks decode_at which
 * multi-byte characters must be shown as escapes, and decode_at leaves the validity check to
 * valid_utf8, which skips ASCII itself and gives glib the rest. lossy_utf8 classifies bytes on its
 * own, since it must know where a broken sequence stops and not just that it is broken.
 */
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace util {

std::string lossy_utf8(std::string_view s) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // These bounds hold for the second byte only. E0 and F0 raise lo to refuse overlong forms,
        // ED lowers hi to refuse surrogates, and F4 lowers hi so that nothing passes U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // Still zero for a byte that cannot start a sequence: a stray continuation byte, C0, C1,
        // or F5 and above.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // A maximal valid prefix of a broken sequence is replaced by one U+FFFD.
        size_t j = 1;
        for (; j < len && i + j < s.size(); ++j) {
            unsigned char cc = b[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (j == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // The byte that broke a sequence is not consumed, so it is looked at again as a possible
        // start: E2 82 41 gives one U+FFFD and then "A". j is at least 1, so the loop moves on.
        i += j;
    }
    return out;
}

namespace {

// glib's check of [at, end), which stops at a NUL byte that UTF-8 allows: it goes on after one.
bool utf8_stretch(const char* at, const char* end) {
    const char* bad = nullptr;
    while (!g_utf8_validate_len(at, static_cast<gsize>(end - at), &bad)) {
        if (*bad != '\0') return false;
        at = bad + 1;
    }
    return true;
}

}  // namespace

// In place: a stream message or an answer may be tens of megabytes.
bool valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const char* at = bytes.data();
    const char* end = at + bytes.size();
    while (at < end) {
        // Runs of ASCII (most of any message), eight bytes at a time.
        for (std::uint64_t word; end - at >= 8; at += 8) {
            // Copied rather than read through a cast pointer, because `at` need not be aligned for
            // a 64-bit load.
            std::memcpy(&word, at, sizeof word);
            if (word & kHighBits) break;
        }
        // The rest of the way to an ASCII byte at least 64 bytes on, which no character runs across,
        // goes to glib.
        const char* stop = std::min(end, at + 64);
        while (stop < end && static_cast<unsigned char>(*stop) >= 0x80) ++stop;
        if (!utf8_stretch(at, stop)) return false;
        // The stretch ended at an ASCII byte or at the end of input, so a sequence cut off there
        // was truly incomplete and has already been refused.
        at = stop;
    }
    return true;
}


namespace {

// The code point of the UTF-8 sequence at `text[i]` and its length, or none when it is not one.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size() || !valid_utf8(text.substr(i, n))) return std::nullopt;
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C2
    // 85 gives 0x02, then (0x02 << 6) | 0x05 = 0x85.
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return std::pair{cp, n};
}

// C1 controls, and the marks that reorder or hide the text around them where it is shown.
bool shown_escaped(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else if (auto seq = c >= 0x80 ? decode_at(text, i) : std::nullopt; seq && shown_escaped(seq->first)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(seq->first));
                    out += buf;
                    // The loop's own ++i takes the last step past the sequence.
                    i += seq->second - 1;
                } else {
                    // Other bytes of 0x80 and up pass through one at a time, invalid ones too; a
                    // continuation byte gets none from decode_at.
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string_view trim(std::string_view t) {
    const char* ws = " \t\r\n\f\v";
    auto a = t.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    auto b = t.find_last_not_of(ws);
    return t.substr(a, b - a + 1);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp = target;
    temp += "." + std::to_string(::getpid()) + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The error number comes in by value, read before close and unlink can change errno.
    auto fail = [&](int e) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(e)));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(w);
    }
    // Flushed before the rename, so that the target's name does not come to point at data that has
    // not reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // This path does not use fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(e)));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(e)));
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

void stderr_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace util
