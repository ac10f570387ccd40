#pragma once
// tmux as the terminal views reach it: which program, how the agents' server is named on its command
// line, where its socket lies, which versions work, and which program may attach to a given server.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/process.h"

namespace velmora::pty_view {

// None, "-L" and a socket name, or "-S" and a socket path.
using ServerArgs = std::vector<std::string>;

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    auto operator<=>(const Version&) const = default;
};

inline constexpr Version kMinimumVersion{3, 2};
inline constexpr const char* kAppLabel = "The app's tmux";
inline constexpr const char* kServerLabel = "The agents' tmux server";

// The engine's own tmux when an engine ships in the resources and carries one; else "tmux" from PATH.
std::filesystem::path tmux_binary();

std::expected<ServerArgs, std::string> server_args(const std::optional<std::string>& server);

// $TMUX_TMPDIR (unset or empty: /tmp), then "tmux-{uid}", then the name.
std::filesystem::path socket_of(const std::string& name);
std::filesystem::path socket_path(const ServerArgs& server);

// The trimmed answer of `program -u -V`.
std::expected<std::string, std::string> client_version(const std::filesystem::path& program);
std::optional<Version> parse_version(std::string_view text);
std::expected<void, std::string> check_version(std::string_view text, std::string_view label);

// The program that attaches to the server: the application's own when the versions match, else the
// server's own executable, found through the socket's peer and trusted only when it is safe to run.
std::expected<std::filesystem::path, std::string> client_for(const std::filesystem::path& app_tmux,
                                                             std::string_view app_version,
                                                             const std::filesystem::path& socket,
                                                             std::string_view server_version);

// PtyStatus for the application's tmux `program`: {"kind":"ready","tmux":...} or
// {"kind":"unusable","message":...}.
util::Json status_of(const std::filesystem::path& program);

// How long any one tmux call may take. A server that is stopped or wedged never answers; past this the
// call is killed with whatever it started and counts as one that could not run.
inline constexpr std::chrono::seconds kTmuxDeadline{5};

// Runs `program -u {server} {command}` with TMUX removed and standard input from the null device
// (or fed `input`), capturing both outputs, within kTmuxDeadline.
std::expected<util::ProcessResult, std::string> run_tmux(const std::filesystem::path& program,
                                                         const ServerArgs& server,
                                                         const std::vector<std::string>& command,
                                                         std::optional<std::string> input = std::nullopt);

// A decimal u32, one leading "+" allowed; nothing else.
std::optional<uint32_t> decimal_u32(std::string_view s);

// Lossy UTF-8, trimmed: how every tmux answer and complaint is read.
std::string tmux_text(std::string_view bytes);

// Splits `text` at line feeds, dropping one carriage return before each; a last empty line is not kept.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace velmora::pty_view
