#pragma once
// The one process runner: every child starts with SIGPIPE at its default and an empty signal mask, and
// inherits no descriptor but its standard three (every descriptor of ours is close-on-exec from birth).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace util {

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up in `search_path` (or the process's PATH).
    std::vector<std::string> argv;
    // Variables to set (value) or remove (nullopt) on top of the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // PATH used to find a bare program name; the child's own PATH is set through `env`.
    std::optional<std::string> search_path;
    std::optional<std::filesystem::path> cwd;
    // Bytes written to the child's standard input; none means standard input is /dev/null.
    std::optional<std::string> input;
    // Standard error appended to this file instead of being captured.
    std::optional<std::filesystem::path> stderr_file;
    // Standard output and error go to /dev/null instead of being captured.
    bool discard_output = false;
    // The child leads a new session (and so a new process group) of its own.
    bool new_session = false;
    // Zero: no limit. Past the limit the child's process group is killed and the run counts as timed out.
    std::chrono::milliseconds timeout{0};
    // Zero: no limit. Otherwise only the first this many bytes of each captured output are kept; the rest
    // is read and dropped, so a child that prints without end cannot grow our memory.
    size_t output_limit = 0;
};

struct ProcessResult {
    int exit_code = -1;   // -1 when ended by a signal
    int signal = 0;       // the ending signal, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs to the end (or the time limit) and captures both outputs. Output still held open by a background
// grandchild does not keep the call waiting once the child itself has exited.
std::expected<ProcessResult, std::string> run(const ProcessOptions& options);

// Starts without waiting; the caller owns the pid and must wait for it. Output is discarded unless
// `stderr_file` is given.
std::expected<pid_t, std::string> spawn(const ProcessOptions& options);

// The inherited environment with `changes` applied (a value sets, none removes), as "KEY=value" entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// The first executable regular file named `name` in the colon-separated `path`.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path);

// Waits for `pid` (retrying on EINTR); returns the exit code, or -1 for a signal or a failed wait.
int wait_exit_code(pid_t pid);

}  // namespace util
