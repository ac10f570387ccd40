#pragma once
// One terminal view: a private view session on the agents' tmux server that links the agent's window,
// a tmux client attached to it in a pseudo-terminal of ours, and the four threads that move its bytes
// and keep its crop. Dropping the view kills its view session, which ends the client and the threads.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_view/crop.h"
#include "pty_view/io.h"
#include "pty_view/queue.h"
#include "pty_view/tmux.h"
#include "setup/spawn.h"

namespace velmora::pty_view {

// Process-wide: view ids and the numbers in view session names are both drawn from it.
inline std::atomic<uint32_t> NEXT_VIEW{1};

inline constexpr const char* kSessionPrefix = "velmora-view-";
inline constexpr const char* kKeyTable = "velmora-view";
inline constexpr const char* kPlaceholder = "velmora-view-placeholder";
inline constexpr const char* kAttachFeatures =
    "RGB,256,mouse,title,bpaste,focus,sync,usstyle,strikethrough,overline,cstyle,clipboard,hyperlinks";

// A text that is set once and then stays.
class TtyCell {
public:
    std::optional<std::string> get() const {
        std::lock_guard<std::mutex> l(mutex_);
        return value_;
    }
    // The value now held: `value`, or the one stored first.
    std::string set_once(std::string value) {
        std::lock_guard<std::mutex> l(mutex_);
        if (!value_) value_ = std::move(value);
        return *value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

// What focusing needs of a view, copied out so the tmux calls run without the registry's lock.
struct WindowTaker {
    std::filesystem::path client;
    ServerArgs server;
    std::string session;
    std::shared_ptr<TtyCell> tty;
    uint32_t pid = 0;

    // Has tmux switch the view's client to the view session, which gives this view the agent's window.
    std::expected<void, std::string> take() const;
};

// The attach client's tty from a list-clients answer ("{pid} {tty}" lines), or none.
std::optional<std::string> tty_of(std::string_view listing, uint32_t pid);

bool valid_target(std::string_view target);
std::vector<std::string> prepare_args(const std::string& session, const std::string& target, uint16_t cols,
                                      uint16_t rows);
std::vector<std::string> attach_args(const std::string& session);
std::string view_bindings(Version server);
void clear_stale(const std::filesystem::path& client, const ServerArgs& server);
std::optional<uint32_t> view_owner(std::string_view name);

class PtyView {
public:
    // The checks (server, target, both tmux versions, the client program), then open_on.
    static std::expected<std::unique_ptr<PtyView>, std::string> open(const std::filesystem::path& app_tmux,
                                                                     const std::optional<std::string>& server,
                                                                     const std::string& target, uint16_t cols,
                                                                     uint16_t rows, ViewCallbacks events);
    // Builds the view session, attaches, sends the first crop and starts the view's threads.
    static std::expected<std::unique_ptr<PtyView>, std::string> open_on(const std::filesystem::path& client,
                                                                        const ServerArgs& server, Version version,
                                                                        const std::string& target, uint16_t cols,
                                                                        uint16_t rows, ViewCallbacks events);

    PtyView(const PtyView&) = delete;
    PtyView& operator=(const PtyView&) = delete;
    // Kills the view session and waits for tmux to answer.
    ~PtyView();

    // Queues input for the writer thread; never blocks; dropped once the writer has ended.
    void write(std::string_view data);
    // Stores the clamped size and sets the terminal (plus the hidden columns).
    std::expected<void, std::string> resize(uint16_t cols, uint16_t rows);
    WindowTaker window_taker() const;

    const std::string& session() const { return session_; }
    const std::filesystem::path& client() const { return client_; }
    const ServerArgs& server() const { return server_; }
    uint32_t pid() const { return pid_; }
    std::shared_ptr<ViewSize> size() const { return size_; }

private:
    PtyView() = default;

    Sender<std::string> input_;
    std::filesystem::path client_;
    ServerArgs server_;
    std::string session_;
    std::shared_ptr<setup::Fd> master_;
    std::shared_ptr<ViewSize> size_;
    std::shared_ptr<TtyCell> tty_;
    uint32_t pid_ = 0;
    std::string window_;  // the linked window's id, to give it back its layout
    std::shared_ptr<Stop> stop_;
};

}  // namespace velmora::pty_view
