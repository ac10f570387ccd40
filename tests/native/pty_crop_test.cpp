// Cropping the engine's sidebar pane: the computation over tmux's pane and client lines, a real window
// with a sidebar pane (zoomed and not), and the terminal size that follows.
#include <sys/ioctl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "pty_view/crop.h"
#include "setup/spawn.h"
#include "support/pty_tmux.h"

namespace velmora {
namespace {

using pty_view::ClientInfo;
using pty_view::Crop;
using testing_support::PtyTmux;

// One panes line: sidebar mark, left, right, top, bottom, window width, height, zoomed, active, cursor x.
std::string pane(const std::string& mark, int l, int r, int t, int b, int w, int h, const std::string& zoomed = "0",
                 const std::string& active = "0", int cursor = 0) {
    // A line has ten tab-separated fields and ends in a newline. Left, right, top and bottom are
    // inclusive and count from 0, so a pane over the full height of 40 rows has top 0 and bottom
    // 39.
    return mark + "\t" + std::to_string(l) + "\t" + std::to_string(r) + "\t" + std::to_string(t) + "\t" +
           std::to_string(b) + "\t" + std::to_string(w) + "\t" + std::to_string(h) + "\t" + zoomed + "\t" + active +
           "\t" + std::to_string(cursor) + "\n";
}

// A Crop holds the hidden columns, the column where the page's part begins, and a width only when
// there is less to show than the page has room for. A sidebar at 0 to 29 takes 30 columns plus one
// for the border, so 31 are hidden. At the left the view starts at 31, at the right it starts at
// 0. With a sidebar of 20 columns in a window of 80, 80 - 21 leaves 59 for a page of 100, so the
// width is 59.
TEST(PtyCropOf, TheSidebarAtEitherEdgeAndWhatThePageShows) {
    struct Case {
        const char* what;
        std::string panes;
        uint16_t cols;
        std::optional<ClientInfo> client;
        Crop want;
    };
    // Without a client the width is the page plus the hidden columns: 100 + 21 = 121, the same as
    // the client given in the row before it. In the "offset" row the client already shows the
    // window from column 40, past the 31 hidden columns, so nothing remains to skip and left is 0.
    // Rows that do not describe a usable sidebar give an empty Crop, and a malformed row does not
    // stop the search for a later good one.
    const Case cases[] = {
        {"left sidebar", pane("1", 0, 29, 0, 39, 120, 40) + pane("", 31, 119, 0, 39, 120, 40), 89,
         ClientInfo{120, 0}, {31, 31, std::nullopt}},
        {"right sidebar", pane("", 0, 88, 0, 39, 120, 40) + pane("1", 90, 119, 0, 39, 120, 40), 89,
         ClientInfo{120, 0}, {31, 0, std::nullopt}},
        {"narrower than the page", pane("1", 0, 19, 0, 23, 80, 24), 100, ClientInfo{121, 0}, {21, 21, 59}},
        {"no client: width from the page", pane("1", 0, 19, 0, 23, 80, 24), 100, std::nullopt, {21, 21, 59}},
        {"not full height", pane("1", 0, 29, 0, 38, 120, 40), 89, ClientInfo{120, 0}, {}},
        {"zoomed", pane("1", 0, 29, 0, 39, 120, 40, "1"), 89, ClientInfo{120, 0}, {}},
        {"no mark", pane("", 0, 29, 0, 39, 120, 40), 89, ClientInfo{120, 0}, {}},
        {"touches both edges", pane("1", 0, 119, 0, 39, 120, 40), 89, ClientInfo{120, 0}, {}},
        // A pane that ends before it begins is no pane: it once gave a crop (and a sidebar width to restore)
        // computed from a negative width.
        {"left past right", pane("1", 991, 119, 0, 23, 120, 24), 89, ClientInfo{120, 0}, {}},
        {"eleven fields", "1\t0\t29\t0\t39\t120\t40\t0\t0\t0\textra\n", 89, ClientInfo{120, 0}, {}},
        {"nine fields", "1\t0\t29\t0\t39\t120\t40\t0\t0\n", 89, ClientInfo{120, 0}, {}},
        {"unreadable number", "1\t0\tx\t0\t39\t120\t40\t0\t0\t0\n", 89, ClientInfo{120, 0}, {}},
        {"first good row wins", "1\t0\tx\t0\t39\t120\t40\t0\t0\t0\r\n" + pane("1", 0, 29, 0, 39, 120, 40), 89,
         ClientInfo{120, 0}, {31, 31, std::nullopt}},
        {"offset", pane("1", 0, 29, 0, 39, 120, 40), 60, ClientInfo{60, 40}, {31, 0, std::nullopt}},
        {"empty", "", 80, std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pty_view::crop_of(c.panes, c.cols, c.client), c.want) << c.what;
}

// The window has 200 columns but the client shows 120 of them, and the page shows 89 of those. The
// view moves right just far enough to put the cursor in its last column, 88: cursor 100 gives left
// 12, and 89 gives 1. Cursor 150 would need 62 but is held to 31, because 120 - 89 leaves no more
// columns to move over.
TEST(PtyCropOf, TheCursorStaysInViewWhenThereIsMoreThanThePageShows) {
    auto panes = [](int cursor) {
        // The active pane starts at column 0, so its cursor position is also the window column.
        return pane("", 0, 168, 0, 39, 200, 40, "0", "1", cursor) + pane("1", 170, 199, 0, 39, 200, 40);
    };
    struct Case {
        int cursor;
        uint16_t left;
    };
    for (auto [cursor, left] : {Case{100, 12}, Case{150, 31}, Case{50, 0}, Case{88, 0}, Case{89, 1}}) {
        Crop got = pty_view::crop_of(panes(cursor), 89, ClientInfo{120, 0});
        EXPECT_EQ(got, (Crop{31, left, std::nullopt})) << "cursor " << cursor;
    }
    // An unreadable cursor leaves left as it was.
    std::string bad = "\t0\t168\t0\t39\t200\t40\t0\t1\tx\n" + pane("1", 170, 199, 0, 39, 200, 40);
    EXPECT_EQ(pty_view::crop_of(bad, 89, ClientInfo{120, 0}), (Crop{31, 0, std::nullopt}));
}

TEST(PtyCropClients, TheViewsOwnClientLine) {
    // An unreadable offset counts as 0, while an unreadable width makes the whole line unusable,
    // as the next lookup shows.
    EXPECT_EQ(pty_view::client_info("77\t120\tnope\n", 77)->width, 120);
    EXPECT_EQ(pty_view::client_info("77\t120\tnope\n", 77)->offset, 0);
    // The first line has the right id but no readable width, and the second belongs to another
    // client, so the third is the one used.
    auto later = pty_view::client_info("77\twide\t0\n88\t90\t3\n77\t100\t5\n", 77);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->width, 100);
    EXPECT_EQ(later->offset, 5);
    // The id is compared as a whole field: 770 does not match 77 although it begins with it.
    EXPECT_FALSE(pty_view::client_info("770\t120\t0\n", 77));
    EXPECT_FALSE(pty_view::client_info("77\t120\n", 77));
    EXPECT_FALSE(pty_view::client_info("", 77));
}

winsize size_of(int fd) {
    winsize ws{};
    EXPECT_EQ(::ioctl(fd, TIOCGWINSZ, &ws), 0);
    return ws;
}

TEST(PtyCropSize, ThePageSizePlusTheHiddenColumnsClamped) {
    setup::TerminalCommand c;
    // The program only has to keep the terminal in use while the sizes are checked.
    c.argv = {"sleep", "30"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_TRUE(t);
    struct Case {
        uint16_t cols, rows, hidden, want_cols, want_rows;
    };
    // Columns are the page plus the hidden ones, and both dimensions are held between 1 and 1000.
    // 990 + 31 = 1021 becomes 1000, and 0 becomes 1. The last case would wrap to 30 if the sum
    // were kept in 16 bits; it has to be clamped before it is narrowed.
    for (auto k : {Case{89, 40, 31, 120, 40}, Case{990, 0, 31, 1000, 1}, Case{0, 5000, 0, 1, 1000},
                   Case{65535, 24, 31, 1000, 24}}) {
        ASSERT_TRUE(pty_view::set_size(t->master.get(), k.cols, k.rows, Crop{k.hidden, 0, std::nullopt}));
        auto ws = size_of(t->master.get());
        EXPECT_EQ(ws.ws_col, k.want_cols);
        EXPECT_EQ(ws.ws_row, k.want_rows);
    }
    EXPECT_EQ(pty_view::set_size(-1, 80, 24, Crop{}).error(), "Bad file descriptor");
    ::kill(t->pid, SIGKILL);
    // The killed program is waited for so that it does not stay behind as a zombie.
    util::wait_exit_code(t->pid);
}

TEST(PtyCropNow, ARealSidebarPaneAndItsZoom) {
    testing_support::PtyTmux server;
    server.session("agent", "cat");
    server.ask({"resize-window", "-t", "=agent:", "-x", "120", "-y", "40"});
    // The new pane goes before the old one and so becomes pane 0, the target of the next command.
    // It covers columns 0 to 29, the border is column 30, and the agent's pane starts at 31.
    server.ask({"split-window", "-h", "-b", "-l", "30", "-t", "=agent:", "cat"});  // the sidebar, at the left
    server.ask({"set-option", "-p", "-t", "=agent:.0", "@velmora_sidebar", "1"});
    auto crop = pty_view::crop_now(PtyTmux::wrapper(), server.server(), "agent", 89, std::nullopt);
    // An empty result means that tmux gave no answer to work with. A present but empty Crop, as
    // for the zoomed window below, means that there is nothing to hide.
    ASSERT_TRUE(crop);
    EXPECT_EQ(*crop, (Crop{31, 31, std::nullopt}));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);  // no client given: no clients query
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-", "null", "-u", "-L", "agents", "list-panes", "-t", "=agent:", "-F",
                                                  pty_view::panes_format()}));

    // The -Z switch toggles, so the same command zooms the pane here and restores the layout
    // further down.
    server.ask({"resize-pane", "-Z", "-t", "=agent:.1"});
    EXPECT_EQ(pty_view::crop_now(PtyTmux::wrapper(), server.server(), "agent", 89, 12345), Crop{});
    server.ask({"resize-pane", "-Z", "-t", "=agent:.1"});
    // No client with this id is attached, so the width again comes from the page: 89 + 31 = 120.
    EXPECT_EQ(pty_view::crop_now(PtyTmux::wrapper(), server.server(), "agent", 89, 12345),
              (Crop{31, 31, std::nullopt}));
    calls = server.calls();
    // The list keeps growing: one query from the first check, then two from each of the checks
    // that were given a client id. The commands sent through ask are not in it.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2], (std::vector<std::string>{"-", "null", "-u", "-L", "agents", "list-clients", "-t", "=agent", "-F",
                                                  pty_view::clients_format()}));

    // A session that is not there: no crop at all.
    EXPECT_EQ(pty_view::crop_now(PtyTmux::wrapper(), server.server(), "nosuch", 89, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmora
