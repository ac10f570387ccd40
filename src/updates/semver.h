#pragma once
// Strict semantic versions: parse, render, compare by precedence (build metadata never counts).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updates {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;     // pre-release identifiers
    std::vector<std::string> build;   // build metadata identifiers

    // major.minor.patch[-pre][+build]
    std::string text() const;
    // The build metadata as text ("" when there is none).
    std::string build_text() const;
};

// Parses a complete version text; anything before or after it, a leading "v", leading zeros in a number or
// in a numeric pre-release identifier, an empty identifier or a number beyond 64 bits is an error.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then pre-release identifiers one by one.
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace velmora::updates
