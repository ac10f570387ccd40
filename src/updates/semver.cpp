/*
 * Turns version texts into comparable values and back. Parsing cuts the build metadata and the
 * pre-release off the text, reads the three numbers that remain, and then checks each dotted
 * identifier, so rendering a parsed version gives back the same text. The ordering relies on those
 * checks: it compares numeric identifiers as strings, which holds because parsing has refused
 * leading zeros.
 */
#include "updates/semver.h"

#include <charconv>

#include "util/text.h"

namespace velmora::updates {
namespace {

// An empty string is not a number, so callers need no separate check for it.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" but refuses "01". The digits alone don't prove that the value fits:
// 18446744073709551615 is read, while 18446744073709551616 makes from_chars report out of range
// and becomes the same error.
std::expected<uint64_t, std::string> number(std::string_view part, std::string_view whole) {
    uint64_t v = 0;
    if (!is_digits(part) || (part.size() > 1 && part[0] == '0'))
        return std::unexpected("not a version: " + util::quoted(whole));
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size())
        return std::unexpected("not a version: " + util::quoted(whole));
    return v;
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b", and the caller can refuse the empty one.
// The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '.';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::string Version::build_text() const { return join(build); }

std::expected<Version, std::string> parse_version(std::string_view text) {
    auto bad = [&] { return std::unexpected("not a version: " + util::quoted(text)); };
    std::string_view rest = text;
    std::string_view build, pre;
    // The plus is looked for first because build metadata may itself contain a dash: "1.0.0+a-b"
    // has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        // A bare trailing "+" is refused here, since later an empty view means that there was no
        // such part.
        if (build.empty()) return bad();
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (pre.empty()) return bad();
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    Version v;
    auto major = number(core[0], text), minor = number(core[1], text), patch = number(core[2], text);
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            if (id.empty()) return bad();
            for (char c : id)
                if (!is_identifier_char(c)) return bad();
            // Only numeric pre-release identifiers go through the number rules: "1.0.0-01" is
            // refused, while "1.0.0+01" keeps its zero.
            if (is_digits(id) && !number(id, text)) return bad();
            v.pre.emplace_back(id);
        }
    }
    if (!build.empty()) {
        for (auto id : split(build, '.')) {
            if (id.empty()) return bad();
            for (char c : id)
                if (!is_identifier_char(c)) return bad();
            v.build.emplace_back(id);
        }
    }
    return v;
}

// Equal means equal in rank, not identical: "1.0.0+a" and "1.0.0+b" compare equal.
std::strong_ordering precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Both fit 64 bits (checked when parsed) and carry no leading zeros: longer is larger.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters, so "1.0.0-1" comes before
            // "1.0.0-alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: "1.0.0-rc" comes before
    // "1.0.0-rc.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace velmora::updates
