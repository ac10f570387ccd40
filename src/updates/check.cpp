/*
 * Runs the update check at launch and on request, and keeps in the shared Seen state when a check
 * last succeeded and which version last ran. The launch path saves that state first, then reaches
 * check() through a background task; the update_check() command calls check() directly. check()
 * passes the gate and runs install() under exclusive(), so a check that finds a newer version also
 * installs it. update_install() has its own gate and goes to exclusive() without check().
 */
#include "updates/check.h"

#include <chrono>

#include "daemon/home.h"
#include "shell/tasks.h"
#include "updates/component.h"
#include "updates/kinds.h"
#include "util/text.h"

namespace velmora::updates {
namespace {

std::optional<uint64_t> now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives no time, since a negative count cast to unsigned would become
    // a huge one.
    if (since.count() < 0) return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

util::Json version_json(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

}  // namespace

void check_in_background(shell::App& app, const std::filesystem::path& engine_home) {
    std::optional<std::filesystem::path> path;
    if (auto dir = app.data_dir(); !dir.empty()) path = dir / "app-update.json";
    Record record;
    if (path) {
        if (auto text = util::read_file(*path)) {
            if (auto parsed = parse_record(*text)) record = *parsed;
        }
    }
    const std::string running_text = app.config().version;
    auto running = parse_version(running_text);
    std::optional<std::string> updated;
    // With 1.4.0 on record and 1.5.0 running, updated becomes 1.5.0. A first launch has no version
    // on record and a downgrade compares lower, so both leave it empty, as does the next launch of
    // 1.5.0.
    if (record.last_version && running && checks_at_launch(running_text)) {
        if (auto last = parse_version(*record.last_version); last && precedence(*running, *last) > 0)
            updated = running_text;
    }
    {
        auto seen = app.state<Seen>().lock();
        seen->last_checked = record.last_checked;
        seen->last_version = record.last_version;
        seen->path = path;
        seen->updated = updated;
        seen->last_version = running_text;
        seen->save();
    }
    // Whatever kind of build this is, it may install, so it tidies what a crashed install left.
    // The task takes its own copy of where the program lives: it may outlive whoever launched it.
    shell::spawn_task([install_prefix = app.config().install_prefix] {
        // This may run beside the check below; remove_stale_staging skips the folder of this
        // process, so a download under way keeps its files.
        if (auto prefix = installation(install_prefix)) remove_stale_staging(*prefix);
    });
    if (!checks_at_launch(running_text)) return;
    // The task holds app by reference, so app has to outlive the check, which may wait up to 300
    // seconds at the gate.
    shell::spawn_task([&app, engine_home] {
        background_check(app, engine_home, std::chrono::steady_clock::now() + std::chrono::seconds(300));
    });
}

void background_check(shell::App& app, const std::filesystem::path& engine_home,
                      std::chrono::steady_clock::time_point deadline) {
    auto result = check(app, engine_home, WaitRule::until(deadline));
    if (!result) {
        util::stderr_line("velmora: update check: " + result.error());
        return;
    }
    if (!*result) return;
    // With a window on screen, the status that check() emitted stands in for the notification.
    if (!window_shown(app)) {
        try {
            app.notify("velmora updated", "velmora " + **result + " is installed. Restart velmora to update.");
        } catch (...) {
            // A notification that cannot be shown is not worth more than the update itself.
        }
    }
}

InstallResult check(shell::App& app, const std::filesystem::path& engine_home, const WaitRule& rule) {
    if (auto ok = may_check(app, engine_home, rule); !ok) return std::unexpected(ok.error());
    InstallResult result = exclusive(app, [&]() -> InstallResult {
        emit_status(app);
        return install(app);
    });
    // Finding nothing newer counts as a successful check; a failed one keeps the earlier time. The
    // state is let go at the end of this block, before emit_status.
    if (result) {
        auto seen = app.state<Seen>().lock();
        seen->last_checked = now_seconds();
        seen->save();
    }
    emit_status(app);
    return result;
}

InstallResult install(shell::App& app) {
    auto checker = app_updater(app);
    if (!checker) return std::unexpected(checker.error());
    auto found = updates::check(*checker);
    if (!found) return std::unexpected(found.error());
    // Nothing newer is a success with an empty value, not an error.
    if (!*found) return std::optional<std::string>();
    const Update& update = **found;
    auto package = download(update, [](size_t, std::optional<uint64_t>) {});
    if (!package) return std::unexpected(package.error());
    if (auto ok = updates::install(update, *package); !ok) return std::unexpected(ok.error());
    return std::optional<std::string>(update.version);
}

std::expected<util::Json, std::string> update_check(shell::App& app) {
    if (!checks_at_launch(app.config().version)) return std::unexpected(std::string(kNotByItself));
    auto result = check(app, daemon::velmora_home(), WaitRule::one_pass());
    if (!result) return std::unexpected(result.error());
    return status(app);
}

std::expected<util::Json, std::string> update_install(shell::App& app) {
    if (auto ok = staff_gate_now(app); !ok) return std::unexpected(ok.error());
    auto result = exclusive(app, [&] { return install(app); });
    if (!result) return std::unexpected(result.error());
    return version_json(*result);
}

}  // namespace velmora::updates
