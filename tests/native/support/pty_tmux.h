#pragma once
// A private tmux server for terminal-view tests: its own TMUX_TMPDIR, TMUX unset, a socket name of its
// own, ended by its pid when the test ends. Also the tmux wrapper that logs each call it is given.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_app.h"
#include "util/process.h"

namespace testing_support {

class PtyTmux {
public:
    PtyTmux();
    ~PtyTmux();

    // The page's server text for this server, and its server arguments.
    const std::string& name() const { return name_; }
    std::vector<std::string> server() const { return {"-L", name_}; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Runs the real tmux on this server.
    util::ProcessResult tmux(const std::vector<std::string>& command) const;
    // Its trimmed standard output; fails the test on a failed call.
    std::string ask(const std::vector<std::string>& command) const;

    // The server's process, from the peer credentials of a connection to its socket (-1 when none
    // answers). tmux's own "#{pid}" can name another process in a pid namespace.
    pid_t server_pid() const;

    // Starts a detached session `session` (window 0 runs `command`, 80x24).
    void session(const std::string& session, const std::string& command) const;
    std::vector<std::string> sessions() const;
    std::vector<std::string> view_sessions() const;

    // The logging wrapper (tests/native/fixtures/pty_view/tmux) and its log, one call per line:
    // "{TMUX or -}" "{null|pipe|tty|...}" "{arg}"..., separated by 0x1f.
    static std::filesystem::path wrapper();
    std::filesystem::path log() const { return dir_ / "calls.log"; }
    std::vector<std::vector<std::string>> calls() const;
    // Puts a folder holding the wrapper as "tmux" first on PATH (for code that runs "tmux" by name).
    void wrapper_first_on_path();

private:
    TempDir dir_;
    std::string name_;
    std::string old_path_;
    bool path_changed_ = false;
};

// The names of this process's threads that begin with `prefix`.
std::vector<std::string> threads_named(const std::string& prefix);
// Waits (up to `seconds`) until `done` holds; true when it did.
bool eventually(const std::function<bool()>& done, double seconds = 20);

}  // namespace testing_support
