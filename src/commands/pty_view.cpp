/*
 * Registers the commands through which the page opens, feeds, resizes, focuses and closes terminal
 * views, asks for tmux's status, and uses the clipboard. Handlers that take arguments read them in
 * turn and return the first error before they act on a view. Opening answers with an id, and later
 * calls use it to find the view in the PtyViews state they share. Focus and close take what they
 * need from that registry first and do the rest through shell::blocking.
 */
#include <memory>

#include "lib.h"
#include "pty_view/registry.h"
#include "shell/tasks.h"

namespace commands {
namespace {

using velmora::pty_view::PtyView;
using velmora::pty_view::PtyViews;

// In bytes, not characters, and inclusive: a text of 1048576 bytes is copied, one of 1048577 is
// refused.
constexpr size_t kCopyLimit = 1048576;

}  // namespace

void add_pty_view(shell::CommandTable& table) {
    table.add_sync("pty_view_open", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto& views = app.state<PtyViews>();
        auto server = a.optional_text("server");
        if (!server) return std::unexpected(server.error());
        auto target = a.text("target");
        if (!target) return std::unexpected(target.error());
        auto cols = a.u16("cols");
        if (!cols) return std::unexpected(cols.error());
        auto rows = a.u16("rows");
        if (!rows) return std::unexpected(rows.error());
        auto channel = a.channel("channel");
        if (!channel) return std::unexpected(channel.error());
        // Claimed only once every argument has been read, so a malformed call uses up no id.
        auto claim = views.claim();
        std::string failure;
        if (!velmora::pty_view::start_opener(app, claim, std::move(*server), std::move(*target), *cols, *rows,
                                             *channel, &failure))
            return std::unexpected("couldn't open the view: " + failure);
        return util::Json(claim.id);
    });

    table.add_sync("pty_view_write", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto& views = app.state<PtyViews>();
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        auto data = a.text("data");
        if (!data) return std::unexpected(data.error());
        // The result of with is ignored, so a write that reaches no view still answers null rather
        // than an error. The 0 is a dummy value.
        views.with(*id, [&](PtyView& view) {
            view.write(*data);
            return 0;
        });
        return util::Json();
    });

    table.add_sync("pty_view_resize", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto& views = app.state<PtyViews>();
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        auto cols = a.u16("cols");
        if (!cols) return std::unexpected(cols.error());
        auto rows = a.u16("rows");
        if (!rows) return std::unexpected(rows.error());
        auto resized = views.with(*id, [&](PtyView& view) { return view.resize(*cols, *rows); });
        // Two layers: the outer one is empty when there was no view to resize, which counts as
        // success; the inner one is the outcome of resize itself, and only its error reaches the
        // page.
        if (resized && !*resized) return std::unexpected(resized->error());
        return util::Json();
    });

    table.add_task("pty_view_focus", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto& views = app.state<PtyViews>();
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        // Only the taker is fetched inside with. It is moved into the blocking call, so take()
        // runs after with has returned and needs no reference to the view.
        auto taker = views.with(*id, [](PtyView& view) { return view.window_taker(); });
        if (!taker) return util::Json();
        return shell::blocking<util::Json>([taker = std::move(*taker)]() -> shell::Result {
            if (auto taken = taker.take(); !taken) return std::unexpected(taken.error());
            return util::Json();
        });
    });

    table.add_task("pty_view_close", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto& views = app.state<PtyViews>();
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        // Dropping the view runs tmux and waits for it: on the blocking pool, never under the lock.
        auto view = std::make_shared<std::unique_ptr<PtyView>>(views.close(*id));
        // A null pointer means there is nothing to drop, and the close still succeeds.
        if (!*view) return util::Json();
        // The shared_ptr around the unique_ptr keeps this lambda copyable. The explicit reset
        // destroys the view here on the pool; without it, the last copy to go would decide which
        // thread does that.
        return shell::blocking<util::Json>([view]() -> shell::Result {
            view->reset();
            return util::Json();
        });
    });

    table.add_task("pty_view_status", [](const shell::Args&, shell::App&) -> shell::Result {
        return shell::blocking<util::Json>(
            []() -> shell::Result { return velmora::pty_view::status_of(velmora::pty_view::tmux_binary()); });
    });

    table.add_sync("pty_view_copy", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto text = a.text("text");
        if (!text) return std::unexpected(text.error());
        if (text->size() > kCopyLimit)
            return std::unexpected("not copied: " + std::to_string(text->size()) +
                                   " bytes is more than a view copies (" + std::to_string(kCopyLimit) + ")");
        if (auto written = app.clipboard_write(*text); !written) return std::unexpected(written.error());
        return util::Json();
    });

    table.add_sync("pty_view_paste", [](const shell::Args&, shell::App& app) -> shell::Result {
        auto text = app.clipboard_read();
        if (!text) return std::unexpected(text.error());
        return util::Json(*text);
    });
}

}  // namespace commands
