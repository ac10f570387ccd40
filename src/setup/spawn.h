#pragma once
// The one pseudo-terminal spawner: a program started on a fresh terminal of a given size, as the leader
// of a new session with that terminal as its controlling terminal. Terminal views run their tmux client
// through it and the installer its install script.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace velmora::setup {

// An owned file descriptor, closed when the owner goes.
using Fd = util::Fd;

// What to run. The terminal replaces the standard streams; everything else is passed through as given.
struct TerminalCommand {
    // argv[0] is the program: a path, or a bare name looked up in `search_path` (else the process's PATH).
    std::vector<std::string> argv;
    // Variables to set (a value) or remove (nullopt) on top of the inherited environment, in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> search_path;
    std::optional<std::filesystem::path> cwd;
};

// A started program and the master side of its terminal. Every descriptor is close-on-exec, so no later
// child of the application inherits one; the application holds none of the slave side.
struct Terminal {
    Fd reader;   // a duplicate of the master side, for the reading thread
    Fd writer;   // a second duplicate, for the writing thread
    Fd master;   // the master side itself: window-size changes, and keeps the terminal alive
    pid_t pid = -1;  // the caller waits for it (util::wait_exit_code) to learn the exit status
};

// Starts `command` on a new pseudo-terminal of `cols` x `rows` (pixel sizes 0, default terminal settings).
// The child starts with SIGPIPE at its default and an empty signal mask. A failure anywhere, a program
// that cannot be executed included, comes back as the system error of the call that failed
// (error.message() is the system's own text); nothing is left open and no child is left unreaped.
std::expected<Terminal, std::error_code> spawn_terminal_sized(const TerminalCommand& command, uint16_t cols,
                                                              uint16_t rows);

}  // namespace velmora::setup
