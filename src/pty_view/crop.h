#pragma once
// Cropping the engine's sidebar pane out of a view: what to hide, from tmux's description of the view
// session, kept current by a watcher thread per view; and the terminal's size that follows from it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty_view/queue.h"
#include "pty_view/tmux.h"
#include "setup/spawn.h"
#include "util/lock.h"

namespace velmora::pty_view {

struct Crop {
    uint16_t hidden = 0;  // columns of the sidebar pane and its border
    uint16_t left = 0;    // the terminal column where the part to show begins
    std::optional<uint16_t> width;  // columns to show, when fewer than the page's
    bool operator==(const Crop&) const = default;
};

struct ViewSizeData {
    uint16_t cols = 1;
    uint16_t rows = 1;
    Crop crop;
};
using ViewSize = util::Poisonable<ViewSizeData>;

// The view's own tmux client as tmux reports it.
struct ClientInfo {
    uint16_t width = 0;
    uint16_t offset = 0;
};

// 0 becomes 1, above 1000 becomes 1000.
uint16_t clamp_size(uint32_t value);

// The tab-separated formats of the two queries.
std::string panes_format();
std::string clients_format();

Crop crop_of(std::string_view panes, uint16_t cols, std::optional<ClientInfo> client);

// The client's line among the clients query's lines; the offset reads 0 when unreadable.
std::optional<ClientInfo> client_info(std::string_view clients, uint32_t pid);

// The engine's sidebar pane as the panes query shows it (the pane crop_of hides), or none.
struct SidebarSpan {
    uint16_t width = 0;
    uint16_t window_width = 0;
    bool left = true;
};
std::optional<SidebarSpan> sidebar_of(std::string_view panes);

// The sidebar's width as the engine set it before any view showed the window, and the window width it
// was last seen at.
struct SidebarHold {
    uint16_t width = 0;
    uint16_t window_width = 0;
};
// tmux hands the columns of a resized window out to all its panes, the sidebar too, and a wider sidebar
// means a wider view, which widens the window again (and two views of different widths pass the window
// back and forth). So the sidebar keeps the engine's width while views show it: the answer is the width
// to give it back, or none. The first sight of a sidebar sets the hold.
std::optional<uint16_t> hold_sidebar(std::optional<SidebarHold>& hold, const std::optional<SidebarSpan>& now);

// tmux's description of a view session: the panes query's text and the view client's line, if asked.
struct Described {
    std::string panes;
    std::optional<ClientInfo> client;
};
std::optional<Described> describe(const std::filesystem::path& client, const ServerArgs& server,
                                  const std::string& session, std::optional<uint32_t> pid);

// Gives the sidebar of the view session's window `width` columns again.
void resize_sidebar(const std::filesystem::path& client, const ServerArgs& server, const std::string& session,
                    const SidebarSpan& sidebar, uint16_t width);

// None when tmux cannot describe the panes.
std::optional<Crop> crop_now(const std::filesystem::path& client, const ServerArgs& server,
                             const std::string& session, uint16_t cols, std::optional<uint32_t> pid);

// The terminal: rows x (cols + hidden), each clamped to 1..1000.
std::expected<void, std::string> set_size(int master, uint16_t cols, uint16_t rows, const Crop& crop);

// The crop watcher's loop; ends when the poke channel closes (the forwarder has ended).
// `hold` starts from the window as it was before the view attached.
void watch_crop(Receiver<Poke>& pokes, const std::filesystem::path& client, const ServerArgs& server,
                const std::string& session, const std::shared_ptr<ViewSize>& size,
                const std::function<void(const Crop&)>& send_crop, const std::shared_ptr<setup::Fd>& master,
                uint32_t pid, std::optional<SidebarHold> hold = std::nullopt);

}  // namespace velmora::pty_view
