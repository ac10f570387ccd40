#include "pty_view/crop.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "util/text.h"

namespace velmora::pty_view {
namespace {

template <class T>
std::optional<T> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        auto tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return out;
}

uint16_t saturate(uint32_t v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }

}  // namespace

uint16_t clamp_size(uint32_t value) {
    if (value == 0) return 1;
    if (value > 1000) return 1000;
    return static_cast<uint16_t>(value);
}

std::string panes_format() {
    return "#{@velmora_sidebar}\t#{pane_left}\t#{pane_right}\t#{pane_top}\t#{pane_bottom}\t#{window_width}\t"
           "#{window_height}\t#{window_zoomed_flag}\t#{pane_active}\t#{cursor_x}";
}

std::string clients_format() { return "#{client_pid}\t#{client_width}\t#{window_offset_x}"; }

Crop crop_of(std::string_view panes, uint16_t cols, std::optional<ClientInfo> client) {
    std::vector<std::vector<std::string_view>> rows;
    for (auto line : lines_of(panes)) {
        auto f = fields_of(line);
        if (f.size() == 10) rows.push_back(std::move(f));
    }

    bool found = false;
    uint32_t hidden = 0, kept_start = 0, kept_end = 0;
    for (const auto& f : rows) {
        if (f[0].empty() || f[7] == "1") continue;
        uint16_t n[7];
        bool readable = true;
        for (int i = 1; i <= 6 && readable; ++i) {
            auto v = number<uint16_t>(f[i]);
            readable = v.has_value();
            if (v) n[i] = *v;
        }
        if (!readable) continue;
        uint32_t left = n[1], right = n[2], top = n[3], bottom = n[4], width = n[5], height = n[6];
        if (top != 0 || bottom + 1 != height) continue;
        if (left == 0 && right + 1 < width) {
            hidden = right + 2;
            kept_start = right + 2;
            kept_end = width;
        } else if (left != 0 && right + 1 == width) {
            hidden = width - left + 1;
            kept_start = 0;
            kept_end = left - 1;
        } else {
            continue;
        }
        found = true;
        break;
    }
    if (!found) return Crop{};

    uint32_t client_width = client ? client->width : clamp_size(saturate(uint32_t(cols) + hidden));
    int64_t offset = client ? client->offset : 0;
    auto place = [&](int64_t column) {
        int64_t v = column - offset;
        if (v < 0) v = 0;
        return static_cast<uint32_t>(std::min<int64_t>(v, client_width));
    };
    uint32_t left = place(kept_start);
    uint32_t right = place(kept_end);
    uint32_t visible = right - left;

    if (visible > cols) {
        for (const auto& f : rows) {
            if (f[8] != "1" || !f[0].empty()) continue;
            auto pane_left = number<uint16_t>(f[1]);
            auto cursor_x = number<uint16_t>(f[9]);
            if (pane_left && cursor_x) {
                int64_t cursor = int64_t(*pane_left) + *cursor_x;
                if (cursor >= offset && cursor - offset >= int64_t(left) + cols)
                    left = static_cast<uint32_t>(std::min<int64_t>(cursor - offset - cols + 1, int64_t(right) - cols));
            }
            break;
        }
    }

    Crop crop;
    crop.hidden = static_cast<uint16_t>(hidden);
    crop.left = static_cast<uint16_t>(left);
    if (visible < cols) crop.width = static_cast<uint16_t>(visible);
    return crop;
}

std::optional<ClientInfo> client_info(std::string_view clients, uint32_t pid) {
    for (auto line : lines_of(clients)) {
        auto f = fields_of(line);
        if (f.size() != 3) continue;
        auto p = number<uint32_t>(f[0]);
        auto w = number<uint16_t>(f[1]);
        if (!p || !w || *p != pid) continue;
        return ClientInfo{*w, number<uint16_t>(f[2]).value_or(0)};
    }
    return std::nullopt;
}

std::optional<Crop> crop_now(const std::filesystem::path& client, const ServerArgs& server,
                             const std::string& session, uint16_t cols, std::optional<uint32_t> pid) {
    auto panes = run_tmux(client, server, {"list-panes", "-t", "=" + session + ":", "-F", panes_format()});
    if (!panes || panes->exit_code != 0) return std::nullopt;
    std::optional<ClientInfo> info;
    if (pid) {
        auto clients = run_tmux(client, server, {"list-clients", "-t", "=" + session, "-F", clients_format()});
        if (clients && clients->exit_code == 0) info = client_info(util::lossy_utf8(clients->out), *pid);
    }
    return crop_of(util::lossy_utf8(panes->out), cols, info);
}

std::expected<void, std::string> set_size(int master, uint16_t cols, uint16_t rows, const Crop& crop) {
    winsize ws{};
    ws.ws_row = clamp_size(rows);
    ws.ws_col = clamp_size(saturate(uint32_t(cols) + crop.hidden));
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

void watch_crop(Receiver<Poke>& pokes, const std::filesystem::path& client, const ServerArgs& server,
                const std::string& session, const std::shared_ptr<ViewSize>& size,
                const std::function<void(const Crop&)>& send_crop, const std::shared_ptr<setup::Fd>& master,
                uint32_t pid) {
    using namespace std::chrono_literals;
    Poke poke;
    for (;;) {
        if (pokes.receive_until(std::chrono::steady_clock::now() + 1s, poke) == Received::closed) return;
        std::this_thread::sleep_for(50ms);
        pokes.drain();
        uint16_t cols = size->lock_anyway()->cols;
        auto crop = crop_now(client, server, session, cols, pid);
        if (!crop) continue;
        {
            auto s = size->lock_anyway();
            if (*crop != s->crop) {
                bool resize = crop->hidden != s->crop.hidden;
                s->crop = *crop;
                if (send_crop) send_crop(*crop);
                if (resize) (void)set_size(master->get(), s->cols, s->rows, *crop);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace velmora::pty_view
