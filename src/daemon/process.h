#pragma once
// Questions about processes and the engine executable: a process's command line, whether a pid is an
// engine daemon, the usable running daemon of an engine home, an engine's version. Stateless; the ones
// that run a program block until it has ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/info.h"

namespace velmora::daemon {

// The command line of process `pid` as "ps -o command= -p PID" prints it, trimmed; none when ps cannot
// run or fails (the pid is gone).
std::optional<std::string> ps(std::uint32_t pid);

// The same, telling a ps that ran and found no such process (none) from one that could not run at all
// (the error "couldn't check whether pid {pid} is a velmora daemon: ps: {reason}"). A probe that could not
// run is no answer: whoever must decide whether a daemon lives gets the error instead.
std::expected<std::optional<std::string>, std::string> ps_checked(std::uint32_t pid);

// The same command line read from /proc instead of from a ps started for it (ps itself when there is no
// /proc); an error when the process's entry is there but cannot be read.
std::expected<std::optional<std::string>, std::string> command_line_checked(std::uint32_t pid);

// True when the command line of `pid` contains both "velmora" and "daemon".
bool is_daemon(std::uint32_t pid);
// The same, or the error of a ps that could not run.
std::expected<bool, std::string> is_daemon_checked(std::uint32_t pid);
// The same facts from command_line_checked: the check made before every request to a daemon on TCP,
// where starting ps would cost tens of milliseconds a request.
std::expected<bool, std::string> is_daemon_now(std::uint32_t pid);

// The daemon.json of `home` when it is readable, names a socket or a port, has a token, and its pid is
// an engine daemon; otherwise none. The transport is not probed.
std::optional<DaemonInfo> running_in(const std::filesystem::path& home);

// The same, with an error instead of none when the answer is not known: daemon.json is there but is not
// a regular file of at most kMaxDaemonJson bytes that opens ("no running velmora daemon: {path} ..."),
// or the daemon's command line could not be read (is_daemon_now). A missing or unparsable file is none, as before. The file is opened without
// blocking, so a FIFO or a device in its place cannot hold the caller.
std::expected<std::optional<DaemonInfo>, std::string> running_in_checked(const std::filesystem::path& home);

// daemon.json is a few hundred bytes; anything past this is not one.
inline constexpr size_t kMaxDaemonJson = 64 * 1024;

// The last word of what `executable --version` prints on standard output, run with PATH = `path`;
// none when it cannot start, prints no word, or runs longer than a few seconds.
std::optional<std::string> version_of(const std::filesystem::path& executable, const std::string& path);

// The "engine too old: ..." text, naming the version when there is one.
std::string too_old(const std::optional<std::string>& version);

}  // namespace velmora::daemon
