// Semantic versions from feeds and the engine: what parses renders back to the same text, and precedence
// is a total order (antisymmetric, transitive) in which build metadata never counts.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "updates/semver.h"

using namespace velmora::updates;

namespace {

std::strong_ordering flip(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    std::vector<Version> versions;
    for (int i = 0; i < 3; ++i) {
        std::string_view text = fuzz::next_part(rest, "\n");
        auto v = parse_version(text);
        if (!v) {
            FUZZ_CHECK(!v.error().empty());
            continue;
        }
        // Strict: the text is the canonical form.
        FUZZ_CHECK(v->text() == text);
        auto again = parse_version(v->text());
        FUZZ_CHECK(again.has_value() && again->text() == v->text());
        FUZZ_CHECK(precedence(*v, *again) == std::strong_ordering::equal);
        // Build metadata does not count.
        Version bare = *v;
        bare.build.clear();
        FUZZ_CHECK(precedence(*v, bare) == std::strong_ordering::equal);
        FUZZ_CHECK(v->build_text().empty() == v->build.empty());
        // A pre-release comes before its release.
        if (!v->pre.empty()) {
            Version release = bare;
            release.pre.clear();
            FUZZ_CHECK(precedence(*v, release) == std::strong_ordering::less);
        }
        versions.push_back(std::move(*v));
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            FUZZ_CHECK(precedence(a, b) == flip(precedence(b, a)));
            for (const auto& c : versions) {
                if (precedence(a, b) <= 0 && precedence(b, c) <= 0) FUZZ_CHECK(precedence(a, c) <= 0);
            }
        }
    }
    return 0;
}
