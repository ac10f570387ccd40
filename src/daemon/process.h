#pragma once
// Questions about processes and the engine executable: a process's command line, whether a pid is an
// engine daemon, the usable running daemon of an engine home, an engine's version. Stateless; the ones
// that run a program block until it has ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/info.h"

namespace velmora::daemon {

// The command line of process `pid` as "ps -o command= -p PID" prints it, trimmed; none when ps cannot
// run or fails (the pid is gone).
std::optional<std::string> ps(std::uint32_t pid);

// True when the command line of `pid` contains both "velmora" and "daemon".
bool is_daemon(std::uint32_t pid);

// The daemon.json of `home` when it is readable, names a socket or a port, has a token, and its pid is
// an engine daemon; otherwise none. The transport is not probed.
std::optional<DaemonInfo> running_in(const std::filesystem::path& home);

// The last word of what `executable --version` prints on standard output, run with PATH = `path`;
// none when it cannot start, prints no word, or runs longer than a few seconds.
std::optional<std::string> version_of(const std::filesystem::path& executable, const std::string& path);

// The "engine too old: ..." text, naming the version when there is one.
std::string too_old(const std::optional<std::string>& version);

}  // namespace velmora::daemon
