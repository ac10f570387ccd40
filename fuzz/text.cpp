// UTF-8 as every component reads outside text, and the PATH helpers that build the PATH the engine and the
// tools run with: checked against GLib's validator and against the properties a PATH must keep.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "daemon/home.h"
#include "fuzz.h"
#include "util/text.h"

using namespace velmora::daemon;

namespace {

void utf8(std::string_view bytes) {
    std::string lossy = util::lossy_utf8(bytes);
    bool valid = util::valid_utf8(bytes);
    FUZZ_CHECK(util::valid_utf8(lossy));
    FUZZ_CHECK(util::lossy_utf8(lossy) == lossy);
    FUZZ_CHECK(valid == (lossy == bytes));
    // GLib takes a NUL byte for the end of the text; apart from that the two agree.
    std::string no_nul(bytes);
    std::replace(no_nul.begin(), no_nul.end(), '\0', 'x');
    FUZZ_CHECK(util::valid_utf8(no_nul) == static_cast<bool>(g_utf8_validate_len(no_nul.data(), no_nul.size(), nullptr)));
    // Every replacement stands for at least one byte, and nothing valid is lost.
    FUZZ_CHECK(lossy.size() <= 3 * bytes.size());
    if (valid) FUZZ_CHECK(lossy.size() == bytes.size());

    std::string q = util::quoted(bytes);
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\') ++i;
        else FUZZ_CHECK(q[i] != '"');
    }

    auto t = util::trim(bytes);
    FUZZ_CHECK(util::trim(t) == t);
    FUZZ_CHECK(bytes.find(t) != std::string_view::npos);
}

void paths(FuzzedDataProvider& provider) {
    std::string path = provider.ConsumeRandomLengthString(512);
    std::string home = provider.ConsumeRandomLengthString(64);
    std::string other = provider.ConsumeRandomLengthString(64);
    bool has_path = provider.ConsumeBool();

    auto entries = split_path_list(path);
    FUZZ_CHECK(entries.size() == size_t(std::count(path.begin(), path.end(), ':')) + 1);
    auto joined = join_path_list(entries);
    FUZZ_CHECK(joined.has_value() && *joined == path);

    // same_path: an equivalence that ignores repeated, trailing and "." separators.
    FUZZ_CHECK(same_path(other, other));
    FUZZ_CHECK(same_path(other, home) == same_path(home, other));
    if (!other.empty() && other.find('\0') == std::string::npos) {
        std::string doubled;
        for (char c : other) doubled += c == '/' ? std::string("//") : std::string(1, c);
        FUZZ_CHECK(same_path(other, doubled));
        FUZZ_CHECK(same_path(other, other + "/"));
        FUZZ_CHECK(same_path(other + "/x", other + "/./x"));
    }

    auto child = child_path(has_path ? std::optional<std::string>(path) : std::nullopt, home);
    FUZZ_CHECK(child.has_value() == (home.find(':') == std::string::npos));
    if (!child) return;
    auto got = split_path_list(*child);
    std::vector<std::string> given = has_path ? entries : std::vector<std::string>{};
    // The user's entries come first, untouched and in order; the extras follow, each listed once.
    FUZZ_CHECK(got.size() >= given.size() && got.size() <= given.size() + 3);
    FUZZ_CHECK(std::equal(given.begin(), given.end(), got.begin()));
    for (auto extra : {(std::filesystem::path(home) / ".local/bin").string(), std::string("/opt/homebrew/bin"),
                       std::string("/usr/local/bin")}) {
        FUZZ_CHECK(std::any_of(got.begin(), got.end(), [&](const std::string& e) { return same_path(e, extra); }));
    }
    auto again = child_path(*child, home);
    FUZZ_CHECK(again.has_value() && *again == *child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    utf8(fuzz::text_of(data, size));
    FuzzedDataProvider provider(data, size);
    paths(provider);
    return 0;
}
