#pragma once
// The registry of terminal views. A view opens slowly on a thread of its own while the page may close
// it, reload or quit at any moment: a view that finishes opening after the page stopped wanting it is
// ended at once instead of being kept.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "pty_view/view.h"
#include "shell/app.h"
#include "shell/channel.h"
#include "util/lock.h"

namespace velmora::pty_view {

struct Claim {
    uint64_t generation = 0;
    uint32_t id = 0;
};

class PtyViews {
public:
    PtyViews() = default;
    PtyViews(const PtyViews&) = delete;
    PtyViews& operator=(const PtyViews&) = delete;
    // What is still open is dropped here, on this thread (the application is ending).
    ~PtyViews();

    // Draws an id and marks it pending.
    Claim claim();
    // Accepts the view when the claim is still wanted (same generation, still pending); otherwise hands
    // it back for the caller to drop outside the lock.
    std::unique_ptr<PtyView> register_view(Claim claim, std::unique_ptr<PtyView> view);
    void abandon(Claim claim);
    // Forgets the id, pending or open; the caller drops the returned view.
    std::unique_ptr<PtyView> close(uint32_t id);
    // A new generation; every pending id forgotten; every open view taken out and, once the lock is
    // released, dropped on a thread of its own, so the caller never waits on tmux.
    void close_all();

    // Runs `f` on the open view `id` under the lock; none when the id is not open.
    template <class F>
    auto with(uint32_t id, F&& f) -> std::optional<std::invoke_result_t<F, PtyView&>> {
        auto views = views_.lock_anyway();
        auto it = views->open.find(id);
        if (it == views->open.end()) return std::nullopt;
        return f(*it->second);
    }

    // The counts, for checks.
    size_t open_count() { return views_.lock_anyway()->open.size(); }
    size_t pending_count() { return views_.lock_anyway()->pending.size(); }

private:
    struct Views {
        std::set<uint32_t> pending;
        std::map<uint32_t, std::unique_ptr<PtyView>> open;
        uint64_t generation = 0;
    };
    std::map<uint32_t, std::unique_ptr<PtyView>> take_all();
    util::Poisonable<Views> views_;
};

// Drops the view on a short-lived thread of its own ("pty-close").
void drop_elsewhere(std::unique_ptr<PtyView> view);

// pty_view_open's work after the claim: on a detached thread, opens the view with the application's
// tmux, then registers it (sending "open") or reports "error" on the channel. False when the thread
// could not be started (the claim is then abandoned).
bool start_opener(shell::App& app, Claim claim, std::optional<std::string> server, std::string target,
                  uint16_t cols, uint16_t rows, shell::ChannelPtr channel, std::string* failure = nullptr);

}  // namespace velmora::pty_view
