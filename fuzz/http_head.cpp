// The engine's answer head, and the header values read from it: a head is a prefix property (what follows
// it never changes it), the values the client acts on are what the text says, and the scan that follows a
// head as it arrives tells the client to parse it exactly when parsing has something to say.
#include <algorithm>
#include <cstdint>
#include <string>

#include "daemon/http.h"
#include "fuzz.h"
#include "util/text.h"

using namespace velmora::daemon;

namespace {

bool same(const HeadParse& a, const HeadParse& b) {
    return a.state == b.state && a.head.status == b.head.status && a.head.headers == b.head.headers &&
           a.head.length == b.head.length;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits after one optional "+", with nothing around them that reads as part of a number, and
// the value if it fits 64 bits.
std::optional<uint64_t> reference_length(std::string_view v) {
    size_t first = v.find_first_of("+0123456789");
    size_t last = v.find_last_of("0123456789");
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
    for (char c : v.substr(0, first)) if (alnum(c)) return std::nullopt;
    for (char c : v.substr(last + 1)) if (alnum(c)) return std::nullopt;
    std::string s(v.substr(first, last + 1 - first));
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = fuzz::text_of(data, size);
    if (bytes.size() > kMaxHead) return -1;

    HeadParse parsed = parse_response(bytes);
    if (parsed.state == HeadState::complete) {
        FUZZ_CHECK(parsed.head.length <= bytes.size());
        FUZZ_CHECK(parsed.head.length >= 2 && bytes[parsed.head.length - 1] == '\n');
        // The head alone, and the head with anything after it, read the same.
        FUZZ_CHECK(same(parse_response(bytes.substr(0, parsed.head.length)), parsed));
        std::string more(bytes);
        more.append("\r\n\r\nHTTP/1.1 500 No\r\nX: y\r\n\r\n");
        FUZZ_CHECK(same(parse_response(more), parsed));
        // A head cut short is never complete: the client must wait for the rest of it.
        FUZZ_CHECK(parse_response(bytes.substr(0, parsed.head.length - 1)).state != HeadState::complete);

        for (const auto& [name, value] : parsed.head.headers) {
            auto read = parsed.head.header(name);
            FUZZ_CHECK(read.has_value());
            FUZZ_CHECK(util::valid_utf8(*read));
            for (char c : *read) FUZZ_CHECK(c < 'A' || c > 'Z');
            FUZZ_CHECK(parsed.head.raw_header(name).has_value());
        }
        if (auto value = parsed.head.raw_header("content-length")) {
            auto n = content_length(*value);
            auto r = reference_length(*value);
            // The client's reading is the strict one: never a length where the text has none.
            if (n) FUZZ_CHECK(r == n);
        }
    } else if (parsed.state == HeadState::faulty) {
        FUZZ_CHECK(!parsed.error.empty());
    }

    // Fed as it arrives, in pieces of any size, the scan tells the client to parse on the first piece that
    // ends at or past the first prefix parsing says anything of.
    size_t due = bytes.size() + 1;
    if (parsed.state != HeadState::incomplete) {
        // Parsing is a prefix property: halve the way to the shortest prefix it tells on.
        size_t lo = 0, hi = bytes.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (parse_response(bytes.substr(0, mid)).state != HeadState::incomplete) hi = mid;
            else lo = mid + 1;
        }
        due = lo;
    }
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
        HeadScan scan;
        size_t told = bytes.size() + 1, expected = bytes.size() + 1;
        for (size_t n = 0;; n = std::min(bytes.size(), n + piece)) {
            if (expected > bytes.size() && n >= due) expected = n;
            if (scan.ready(bytes.substr(0, n))) {
                told = n;
                break;
            }
            if (n == bytes.size()) break;
        }
        FUZZ_CHECK(told == expected);
    }

    // Any text as a content-length value.
    if (auto n = content_length(bytes)) {
        auto r = reference_length(bytes);
        FUZZ_CHECK(r == n);
    }
    return 0;
}
