/*
 * Fills the shell's command table with the commands that report on, check for and install
 * application updates. A handler unpacks the arguments it needs, hands over to a function in
 * velmora::updates or to the app itself, and passes back the result, or JSON null where there is
 * nothing to tell. Status, dismissal and restart go in through add_sync; the checks and installs,
 * the return to stable included, go in through add_task.
 */
#include "lib.h"
#include "updates/check.h"
#include "updates/release.h"
#include "updates/state.h"

namespace commands {

void add_updates(shell::CommandTable& table) {
    using namespace velmora;
    table.add_sync("app_update_status", [](const shell::Args&, shell::App& app) -> shell::Result {
        return updates::status(app);
    });
    table.add_sync("app_update_dismiss", [](const shell::Args&, shell::App& app) -> shell::Result {
        {
            // The guard ends with this block, so Seen is unlocked again before emit_status runs
            // and the new status is sent after the reset.
            auto seen = app.state<updates::Seen>().lock();
            seen->updated.reset();
        }
        updates::emit_status(app);
        return util::Json(nullptr);
    });
    table.add_sync("app_restart", [](const shell::Args&, shell::App& app) -> shell::Result {
        app.restart();
        return util::Json(nullptr);
    });
    table.add_task("app_update_check", [](const shell::Args&, shell::App& app) -> shell::Result {
        return updates::update_check(app);
    });
    table.add_task("app_update_install", [](const shell::Args&, shell::App& app) -> shell::Result {
        return updates::update_install(app);
    });
    table.add_task("app_stable_check", [](const shell::Args&, shell::App& app) -> shell::Result {
        return updates::stable_check(app);
    });
    table.add_task("app_return_to_stable", [](const shell::Args& a, shell::App& app) -> shell::Result {
        // Both arguments are checked first, so a missing one ends the command before any update
        // work begins.
        auto version = a.text("version");
        if (!version) return std::unexpected(version.error());
        auto channel = a.channel("onProgress");
        if (!channel) return std::unexpected(channel.error());
        return updates::return_to_stable(app, *version, *channel);
    });
    table.add_task("app_release_build_install", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto channel = a.channel("onProgress");
        if (!channel) return std::unexpected(channel.error());
        return updates::release_build_install(app, *channel);
    });
}

}  // namespace commands
