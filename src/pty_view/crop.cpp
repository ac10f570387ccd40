/*
 * Works out from tmux's tab-separated pane list which columns of a view belong to the sidebar, and
 * sizes the terminal so the page keeps its own width beside them. describe runs the queries and
 * owns their text; sidebar_of and crop_of parse it, both choosing the pane through sidebar_row, so
 * they agree on which one it is. watch_crop repeats this for a living view and publishes each
 * changed crop through ViewSize, under its lock.
 */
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

// Strict decimal reading: one leading plus is allowed, while a sign alone, other characters or a
// value too large for T give none. As uint16_t, 65535 is read and 65536 is not.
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

// Caps instead of wrapping: a plain cast would turn 65536 into 0, which clamp_size would then make
// 1 column rather than 1000.
uint16_t saturate(uint32_t v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }

}  // namespace

uint16_t clamp_size(uint32_t value) {
    if (value == 0) return 1;
    if (value > 1000) return 1000;
    return static_cast<uint16_t>(value);
}

// The order is a contract with the readers, which use bare indices from f[0] to f[9]. A field
// added here also changes the 10 that rows_of expects.
std::string panes_format() {
    return "#{@velmora_sidebar}\t#{pane_left}\t#{pane_right}\t#{pane_top}\t#{pane_bottom}\t#{window_width}\t"
           "#{window_height}\t#{window_zoomed_flag}\t#{pane_active}\t#{cursor_x}";
}

std::string clients_format() { return "#{client_pid}\t#{client_width}\t#{window_offset_x}"; }

namespace {

using Rows = std::vector<std::vector<std::string_view>>;

// The fields are views into the text behind panes, which has to outlive the rows.
Rows rows_of(std::string_view panes) {
    Rows rows;
    for (auto line : lines_of(panes)) {
        auto f = fields_of(line);
        if (f.size() == 10) rows.push_back(std::move(f));
    }
    return rows;
}

// The first row that is a full-height sidebar at the left or right edge of an unzoomed window.
struct SidebarRow {
    uint32_t left, right, width;
};
std::optional<SidebarRow> sidebar_row(const Rows& rows) {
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
        if (top != 0 || bottom + 1 != height || left > right) continue;
        // A pane that spans the whole window matches neither case, because hiding it would leave
        // nothing. In 200 columns, 0 to 29 is a left sidebar and 170 to 199 a right one.
        if ((left == 0 && right + 1 < width) || (left != 0 && right + 1 == width)) return SidebarRow{left, right, width};
    }
    return std::nullopt;
}

}  // namespace

std::optional<SidebarSpan> sidebar_of(std::string_view panes) {
    auto row = sidebar_row(rows_of(panes));
    if (!row) return std::nullopt;
    return SidebarSpan{static_cast<uint16_t>(row->right - row->left + 1), static_cast<uint16_t>(row->width),
                       row->left == 0};
}

std::optional<uint16_t> hold_sidebar(std::optional<SidebarHold>& hold, const std::optional<SidebarSpan>& now) {
    if (!now) return std::nullopt;
    if (!hold) {
        hold = SidebarHold{now->width, now->window_width};
        return std::nullopt;
    }
    // Only the window width follows what is seen; the held width stays as first set. With 30 held
    // and 42 seen, the answer is 30.
    hold->window_width = now->window_width;
    if (now->width != hold->width) return hold->width;
    return std::nullopt;
}

Crop crop_of(std::string_view panes, uint16_t cols, std::optional<ClientInfo> client) {
    Rows rows = rows_of(panes);
    auto side = sidebar_row(rows);
    if (!side) return Crop{};
    uint32_t hidden = 0, kept_start = 0, kept_end = 0;
    if (side->left == 0) {
        // The pane plus its one border column: with the sidebar at 0 to 29, 31 columns go and the
        // kept part starts at 31.
        hidden = side->right + 2;
        kept_start = side->right + 2;
        kept_end = side->width;
    } else {
        // The mirror case: from 170 in 200 columns, 31 go, counting the border at 169, and the
        // kept part ends before 169.
        hidden = side->width - side->left + 1;
        kept_start = 0;
        kept_end = side->left - 1;
    }

    // Without a client line, assume the width set_size would give the terminal for this crop.
    uint32_t client_width = client ? client->width : clamp_size(saturate(uint32_t(cols) + hidden));
    int64_t offset = client ? client->offset : 0;
    // Maps a window column to a client column, limited to 0..client_width. kept_start is never
    // above kept_end and the mapping keeps their order, so right - left cannot wrap.
    auto place = [&](int64_t column) {
        int64_t v = column - offset;
        if (v < 0) v = 0;
        return static_cast<uint32_t>(std::min<int64_t>(v, client_width));
    };
    uint32_t left = place(kept_start);
    uint32_t right = place(kept_end);
    uint32_t visible = right - left;

    // The kept part is wider than the page, so the shown part slides right just far enough to
    // include the active pane's cursor. With left 31, right 200, 100 columns, no offset and the
    // cursor at 151, left becomes 52 and the cursor takes the last column shown.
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

std::optional<Described> describe(const std::filesystem::path& client, const ServerArgs& server,
                                  const std::string& session, std::optional<uint32_t> pid) {
    // The = asks tmux for an exact session name, where it would otherwise accept a prefix; the
    // colon selects the session's current window.
    auto panes = run_tmux(client, server, {"list-panes", "-t", "=" + session + ":", "-F", panes_format()});
    if (!panes || panes->exit_code != 0) return std::nullopt;
    Described d{util::lossy_utf8(panes->out), std::nullopt};
    if (pid) {
        auto clients = run_tmux(client, server, {"list-clients", "-t", "=" + session, "-F", clients_format()});
        if (clients && clients->exit_code == 0) d.client = client_info(util::lossy_utf8(clients->out), *pid);
    }
    return d;
}

std::optional<Crop> crop_now(const std::filesystem::path& client, const ServerArgs& server,
                             const std::string& session, uint16_t cols, std::optional<uint32_t> pid) {
    auto d = describe(client, server, session, pid);
    if (!d) return std::nullopt;
    return crop_of(d->panes, cols, d->client);
}

void resize_sidebar(const std::filesystem::path& client, const ServerArgs& server, const std::string& session,
                    const SidebarSpan& sidebar, uint16_t width) {
    // The pane at the window's edge, half way down: the full-height sidebar and nothing else.
    std::string pane = "=" + session + ":." + (sidebar.left ? "{left}" : "{right}");
    // resize-pane unzooms a zoomed window, and the window may have been zoomed since it was described:
    // tmux itself checks the flag at the moment it would resize.
    (void)run_tmux(client, server,
                   {"if-shell", "-F", "-t", pane, "#{?window_zoomed_flag,0,1}",
                    "resize-pane -t '" + pane + "' -x " + std::to_string(width)});
}

std::expected<void, std::string> set_size(int master, uint16_t cols, uint16_t rows, const Crop& crop) {
    winsize ws{};
    ws.ws_row = clamp_size(rows);
    // The client draws the sidebar too, so the terminal needs its columns on top of the page's:
    // 169 and 31 hidden make 200.
    ws.ws_col = clamp_size(saturate(uint32_t(cols) + crop.hidden));
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

void watch_crop(Receiver<Poke>& pokes, const std::filesystem::path& client, const ServerArgs& server,
                const std::string& session, const std::shared_ptr<ViewSize>& size,
                const std::function<void(const Crop&)>& send_crop, const std::shared_ptr<setup::Fd>& master,
                uint32_t pid, std::optional<SidebarHold> hold) {
    using namespace std::chrono_literals;
    Poke poke;
    for (;;) {
        // A timeout goes on like a poke, so the window is looked at again even when no output
        // arrives.
        if (pokes.receive_until(std::chrono::steady_clock::now() + 1s, poke) == Received::closed) return;
        std::this_thread::sleep_for(50ms);
        // One description covers the whole burst of pokes. Draining comes before it, so a poke
        // sent during the queries stays queued and brings another pass.
        pokes.drain();
        // The lock is let go at the end of this statement and is not held while tmux runs.
        uint16_t cols = size->lock_anyway()->cols;
        auto described = describe(client, server, session, pid);
        if (!described) continue;
        auto sidebar = sidebar_of(described->panes);
        if (auto width = hold_sidebar(hold, sidebar)) {
            resize_sidebar(client, server, session, *sidebar, *width);
            // The first description still shows the width from before the resize.
            described = describe(client, server, session, pid);
            if (!described) continue;
        }
        Crop crop = crop_of(described->panes, cols, described->client);
        {
            auto s = size->lock_anyway();
            // The page may have resized the view meanwhile: a crop for its old width would be wrong for
            // a pass.
            if (s->cols != cols) crop = crop_of(described->panes, s->cols, described->client);
            if (crop != s->crop) {
                // Only hidden enters the terminal's size; a changed left or width needs no resize.
                bool resize = crop.hidden != s->crop.hidden;
                s->crop = crop;
                if (send_crop) send_crop(crop);
                if (resize) (void)set_size(master->get(), s->cols, s->rows, crop);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace velmora::pty_view
