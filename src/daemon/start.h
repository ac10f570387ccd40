#pragma once
// Starting, adopting and replacing the engine daemon. `ensure` is the start hook of Engine: it runs on
// the calling thread (a worker of the blocking pool) while the caller holds its Engine's cache lock.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "daemon/info.h"
#include "util/lock.h"

namespace velmora::daemon {

// A daemon this process started that had not become usable when the caller stopped waiting for it.
struct Starting {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;  // taken right after the spawn
};

// Engine home -> the daemon still starting there. One table for the whole process, so a daemon started
// through one Engine is resumed through any other. Its lock is held only for one lookup, removal or
// insertion; a table poisoned by a failed task counts as empty.
using StartingTable = std::map<std::filesystem::path, Starting>;
extern util::Poisonable<StartingTable> STARTING;

// The DaemonInfo of an engine daemon the application may use, starting one when needed; or an error
// text for the page ("engine starting: ...", "engine too old: ...", "engine conflict: ...", ...).
std::expected<DaemonInfo, std::string> ensure();

// `ensure` with the engine in the application's resources given (none: no such engine) instead of
// looked up beside the running executable. The engine home is still `velmora_home()`.
std::expected<DaemonInfo, std::string> ensure_with(const std::optional<std::filesystem::path>& engine_dir);

// Starts the daemon (or goes on waiting for the one recorded in STARTING for the home) and waits up to
// 20 s for it to become usable. `engine_dir` is the engine in the application's resources, or none.
std::expected<DaemonInfo, std::string> start_in(const std::optional<std::filesystem::path>& engine_dir);

enum class Course { reuse, replace };

// Whether the running daemon with `pid` is this application's own engine under its build id (reuse), or
// may be stopped to make way for it (replace); or the "engine conflict" text, or a build-id error text.
std::expected<Course, std::string> reuse_running(const std::filesystem::path& engine_dir, std::uint32_t pid);

// Sends SIGTERM to a daemon that must make way and waits (polls every 100 ms, up to 15 s) until the pid
// is no longer an engine daemon.
std::expected<void, std::string> stop_daemon(std::uint32_t pid);

}  // namespace velmora::daemon
