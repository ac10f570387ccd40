#pragma once
// What every fuzz target shares: a broken invariant aborts with the condition, which libFuzzer reports as
// a crash and saves the input for.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Cuts the input into the parts a target needs, at a separator that seeds use between them.
inline std::string_view next_part(std::string_view& rest, std::string_view separator = "\n\x01\n") {
    size_t at = rest.find(separator);
    std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + separator.size());
    return part;
}

}  // namespace fuzz
