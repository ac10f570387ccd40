#pragma once
// What the engine publishes in daemon.json about its running daemon, and the strict reading of it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::daemon {

// A value type, copied freely: the HTTP client keeps one as its cached connection data.
struct DaemonInfo {
    std::optional<std::filesystem::path> socket;  // the daemon's Unix socket
    std::optional<std::uint16_t> port;            // else its TCP port on 127.0.0.1
    std::string token;                            // the bearer token of every request and stream
    std::string version;                          // empty when the file names none
    std::uint32_t pid = 0;

    bool operator==(const DaemonInfo&) const = default;
};

// Reads the text of a daemon.json. A key given twice, a missing token or pid, a value of the wrong type
// or range (a null version included), or a token holding a control character gives none: such a file
// counts as no running daemon, and nothing about it is reported. Keys other than the five are skipped.
std::optional<DaemonInfo> parse_daemon_info(std::string_view text);

}  // namespace velmora::daemon
