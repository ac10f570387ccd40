#pragma once
// The update check at launch and on demand, and the install from the ordinary feed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.h"
#include "updates/gate.h"
#include "updates/state.h"

namespace velmora::updates {

inline constexpr const char* kNotByItself = "this build doesn't update by itself";

// Loads and saves the state file, then (for a build that updates itself) starts the background check
// without waiting for it.
void check_in_background(shell::App& app, const std::filesystem::path& engine_home);

// The body of the background task: the check with a deadline, then a line on standard error or a
// notification.
void background_check(shell::App& app, const std::filesystem::path& engine_home,
                      std::chrono::steady_clock::time_point deadline);

// The gate, one install at a time around install(), the check time and the "app-update" events.
InstallResult check(shell::App& app, const std::filesystem::path& engine_home, const WaitRule& rule);

// One self-update from the ordinary feed; runs only as the work of exclusive().
InstallResult install(shell::App& app);

// The commands' bodies.
std::expected<util::Json, std::string> update_check(shell::App& app);
std::expected<util::Json, std::string> update_install(shell::App& app);

}  // namespace velmora::updates
