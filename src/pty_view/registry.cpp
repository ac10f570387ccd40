/*
 * Keeps claims for views being opened and the open views themselves behind one lock, and does the
 * slow work on other threads. claim() draws an id, the opener thread opens the view without the
 * lock, and register_view() keeps it only while the claim still stands. close() and take_all()
 * withdraw claims, so a view that arrives late goes back to the opener, which destroys it. Views
 * leave the map before they are destroyed, because their destructor runs tmux and would hold up
 * everyone waiting for the lock.
 */
#include "pty_view/registry.h"

#include <pthread.h>

#include <exception>
#include <thread>
#include <vector>

namespace velmora::pty_view {

Claim PtyViews::claim() {
    auto views = views_.lock_anyway();
    uint32_t id = NEXT_VIEW.fetch_add(1);
    views->pending.insert(id);
    return Claim{views->generation, id};
}

std::unique_ptr<PtyView> PtyViews::register_view(Claim claim, std::unique_ptr<PtyView> view) {
    auto views = views_.lock_anyway();
    // close(7) takes 7 out of pending, and take_all() also moves the generation on, say from 0 to
    // 1, so after either one the claim {0, 7} fails here.
    if (claim.generation != views->generation || !views->pending.contains(claim.id)) return view;
    views->pending.erase(claim.id);
    views->open[claim.id] = std::move(view);
    return nullptr;
}

void PtyViews::abandon(Claim claim) { views_.lock_anyway()->pending.erase(claim.id); }

std::unique_ptr<PtyView> PtyViews::close(uint32_t id) {
    auto views = views_.lock_anyway();
    // For an id still pending nothing is returned; the opener learns of the close when
    // register_view() refuses its view.
    views->pending.erase(id);
    auto it = views->open.find(id);
    if (it == views->open.end()) return nullptr;
    auto view = std::move(it->second);
    views->open.erase(it);
    return view;
}

std::map<uint32_t, std::unique_ptr<PtyView>> PtyViews::take_all() {
    std::map<uint32_t, std::unique_ptr<PtyView>> taken;
    auto views = views_.lock_anyway();
    ++views->generation;
    views->pending.clear();
    taken.swap(views->open);
    return taken;
}

void PtyViews::close_all() {
    // Each drop runs tmux and waits for it (up to its deadline): never on the caller's thread, which is
    // the window's main loop, and never one view behind another.
    for (auto& [id, view] : take_all()) drop_elsewhere(std::move(view));
}

PtyViews::~PtyViews() { take_all().clear(); }

void drop_elsewhere(std::unique_ptr<PtyView> view) {
    // Shared with the thread so that the view is still in reach below if the thread can't be
    // started.
    auto shared = std::make_shared<std::unique_ptr<PtyView>>(std::move(view));
    try {
        std::thread([shared] {
            ::pthread_setname_np(::pthread_self(), "pty-close");
            try {
                shared->reset();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        shared->reset();  // no thread to be had: the drop is still bounded by tmux's deadline
    }
}

bool start_opener(shell::App& app, Claim claim, std::optional<std::string> server, std::string target,
                  uint16_t cols, uint16_t rows, shell::ChannelPtr channel, std::string* failure) {
    auto body = [&app, claim, server = std::move(server), target = std::move(target), cols, rows, channel] {
        ::pthread_setname_np(::pthread_self(), "pty-open");
        try {
            auto opened = PtyView::open(tmux_binary(), server, target, cols, rows, callbacks_for(channel));
            auto& views = app.state<PtyViews>();
            if (!opened) {
                views.abandon(claim);
                if (auto event = error_event(opened.error())) channel->send_raw(std::move(*event));
                return;
            }
            auto refused = views.register_view(claim, std::move(*opened));
            if (refused) {
                refused.reset();  // the page stopped wanting it: its view session goes, nothing is sent
                return;
            }
            // Sent after the registration, so that a page acting on it at once finds the id open.
            channel->send_raw(open_event());
        } catch (const std::exception& e) {
            app.state<PtyViews>().abandon(claim);
            if (auto event = error_event(std::string("couldn't open the view: ") + e.what()))
                channel->send_raw(std::move(*event));
        } catch (...) {
        }
    };
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::exception& e) {
        // The body never ran, so nothing else would take the id out of pending.
        app.state<PtyViews>().abandon(claim);
        if (failure) *failure = e.what();
        return false;
    }
}

}  // namespace velmora::pty_view
