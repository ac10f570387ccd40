// What tmux answers: its version, the panes and clients listings that the crop is computed from, and the
// names and targets read back from it. Whatever tmux (or a program posing as it) prints, the crop stays
// within the window it describes, and a target let through cannot carry a second tmux command.
#include <charconv>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "pty_view/crop.h"
#include "pty_view/tmux.h"
#include "pty_view/view.h"
#include "util/text.h"

using namespace velmora::pty_view;

namespace {

std::optional<uint32_t> reference_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

void version(const std::string& text) {
    auto v = parse_version(text);
    auto checked = check_version(text, kAppLabel);
    FUZZ_CHECK(checked.has_value() == (v && *v >= kMinimumVersion));
    if (!checked) FUZZ_CHECK(checked.error().starts_with(kAppLabel));
    // "tmux 3.4" and "3.4" are the same version.
    if (!util::trim(text).starts_with("tmux")) FUZZ_CHECK(parse_version("tmux " + text) == v);
    FUZZ_CHECK(decimal_u32(text) == reference_u32(text));
    std::string answer = tmux_text(text);
    FUZZ_CHECK(util::valid_utf8(answer) && util::trim(answer) == answer);
}

void lines(std::string_view text) {
    auto got = lines_of(text);
    // Put back together with the line feeds (and any carriage returns dropped before them) it is the text.
    std::string again;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].find('\n') == std::string_view::npos);
        again.append(got[i]);
        at += got[i].size();
        if (at < text.size() && text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            again += '\r';
            ++at;
        }
        if (at < text.size()) {
            FUZZ_CHECK(text[at] == '\n');
            again += '\n';
            ++at;
        }
    }
    FUZZ_CHECK(again == text);
}

void crop(std::string_view panes, std::string_view clients, uint16_t cols, uint32_t pid, bool with_client) {
    auto client = with_client ? client_info(clients, pid) : std::nullopt;
    if (client) {
        bool listed = false;
        for (auto line : lines_of(clients)) listed = listed || reference_u32(line.substr(0, line.find('\t'))) == pid;
        FUZZ_CHECK(listed);
    }
    Crop c = crop_of(panes, cols, client);
    auto side = sidebar_of(panes);
    if (!side) {
        FUZZ_CHECK(c == Crop{});
        return;
    }
    // The sidebar and its border are hidden, and no more than the window holds.
    FUZZ_CHECK(side->width >= 1 && side->width < side->window_width);
    FUZZ_CHECK(c.hidden == side->width + 1);
    FUZZ_CHECK(c.hidden <= side->window_width);
    if (c.width) FUZZ_CHECK(*c.width < cols);
    uint32_t client_width = client ? client->width : clamp_size(uint32_t(cols) + c.hidden);
    FUZZ_CHECK(c.left <= client_width);
    if (c.width) FUZZ_CHECK(uint32_t(c.left) + *c.width <= client_width);
}

void names(const std::string& text, uint32_t pid) {
    if (valid_target(text)) {
        FUZZ_CHECK(!text.empty() && text[0] != '-');
        for (char c : text) FUZZ_CHECK(c != ';' && c != ' ' && c != '\'' && c != '"' && c != '\\' && c != '\n');
    }
    if (auto owner = view_owner(text)) FUZZ_CHECK(text.starts_with(kSessionPrefix));
    auto tty = tty_of(text, pid);
    if (tty) FUZZ_CHECK(tty->find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    uint16_t cols = provider.ConsumeIntegral<uint16_t>();
    uint32_t pid = provider.ConsumeIntegral<uint32_t>();
    bool with_client = provider.ConsumeBool();
    std::string first = provider.ConsumeRandomLengthString(256);
    std::string panes = provider.ConsumeRandomLengthString(4096);
    std::string clients = provider.ConsumeRemainingBytesAsString();
    version(first);
    names(first, pid);
    lines(panes);
    crop(panes, clients, cols, pid, with_client);
    return 0;
}
