/*
 * Starts child processes with a controlled environment, descriptors and signal state, and can
 * collect their output. Both ways of starting go through one routine that finds the program,
 * prepares the pipes and spawns it. Without capture the caller gets just the process id and has to
 * wait for the child itself. With capture a single loop feeds the input, drains the output and
 * watches for exit and the time limit together, so a full pipe on one side can't block the other.
 */
#include "util/process.h"

#include "util/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace util {

// Applies the changes over this process's environment, keeping its order and putting new names at
// the end. A change without a value removes the variable.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        auto key = entry.substr(0, eq);
        // A name that occurs twice keeps its first position but takes its last value.
        if (!vars.contains(key)) order.push_back(key);
        vars[key] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            if (!vars.contains(key)) order.push_back(key);
            vars[key] = *value;
        } else {
            vars.erase(key);
        }
    }
    std::vector<std::string> out;
    // Removed names are still in `order`, so each is looked up again before it is written.
    for (const auto& key : order)
        if (auto it = vars.find(key); it != vars.end()) out.push_back(key + "=" + it->second);
    return out;
}

namespace {

// A name containing a slash is used as it stands, without a search. Otherwise a given search path
// replaces PATH; a PATH set in the child's environment changes has no effect on this lookup.
std::expected<std::string, std::string> resolve(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(std::string("no program to run"));
    const auto& program = options.argv[0];
    if (program.find('/') != std::string::npos) return program;
    std::string path;
    if (options.search_path) {
        path = *options.search_path;
    } else if (const char* p = ::getenv("PATH")) {
        path = p;
    }
    if (auto found = find_program(program, path)) return found->string();
    return std::unexpected(std::string(std::strerror(ENOENT)));
}

struct Spawned {
    pid_t pid = -1;
    util::Fd in, out, err;
};

// Returns the process id with the parent's pipe ends. A stream that has no pipe leaves its
// descriptor at -1, which the loop in run() reads as closed.
std::expected<Spawned, std::string> start(const ProcessOptions& options, bool capture) {
    auto program = resolve(options);
    if (!program) return std::unexpected(program.error());

    // The -1 marks let close_all run at any stage and skip the pipes that were not opened.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]);
    };
    if (options.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        close_all();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || (!options.stderr_file && ::pipe2(err_pipe, O_CLOEXEC) != 0))) {
        // Saved first because the close calls may overwrite errno.
        int e = errno;
        close_all();
        return std::unexpected(std::string(std::strerror(e)));
    }

    // File actions run in the child in the order in which they are added: the standard streams are
    // set up before everything from descriptor 3 up is closed, which would otherwise take the pipe
    // ends away too early.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        // Without input the child reads an immediate end of file instead of sharing our standard
        // input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::string stderr_path = options.stderr_file ? options.stderr_file->string() : std::string();
    if (options.stderr_file) {
        // Append mode keeps what earlier runs wrote to the file.
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else if (capture) {
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors inherited from whoever started us are not close-on-exec; none of them reaches a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    // Added after the file for standard error is opened, so a relative path for that file is
    // resolved against our directory, not the child's.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would otherwise be inherited through the spawn; the child starts
    // with none blocked and default handling for them.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session also creates a new process group, so in both branches the child's pid is its
    // group id, and run() relies on that when it kills the group.
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;  // its own group, so a time-out can end what it started too
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    auto env = child_environment(options.env);
    std::vector<char*> envp;
    // These pointers refer into `env`, which must stay unchanged until the spawn has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn wants writable strings, hence a copy of the constant options.
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself; errno is not the place to look.
    if (rc != 0) {
        close_all();
        return std::unexpected(std::string(std::strerror(rc)));
    }
    Spawned s;
    s.pid = pid;
    // The child's ends have to be closed here: while we hold a write end ourselves, reading that
    // pipe would not reach end of file.
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    s.in = util::Fd(in_pipe[1]);
    s.out = util::Fd(out_pipe[0]);
    s.err = util::Fd(err_pipe[0]);
    return s;
}

// Death by a signal gives exit code -1 and the signal's number beside it.
void decode_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

// Takes the first match in path order. Empty entries are skipped rather than read as the current
// directory: "/a::/b" tries "/a" and then "/b".
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path) {
    if (name.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat st {};
            // A directory can carry execute bits too, so the regular-file test is needed; access()
            // then asks whether this user may run the file.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Gives -1 both when the child died by a signal and when waiting failed. An interrupted wait is
// repeated.
int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::expected<pid_t, std::string> spawn(const ProcessOptions& options) {
    auto s = start(options, false);
    if (!s) return std::unexpected(s.error());
    return s->pid;
}

// An error means that the child could not be started. A non-zero exit, a signal or a time-out is
// reported within the result.
std::expected<ProcessResult, std::string> run(const ProcessOptions& options) {
    auto s = start(options, true);
    if (!s) return std::unexpected(s.error());
    ProcessResult result;
    using clock = std::chrono::steady_clock;
    // A time-out of zero or less means no limit, marked by the largest time point.
    auto deadline = options.timeout.count() > 0 ? clock::now() + options.timeout : clock::time_point::max();

    std::string input = options.input.value_or("");
    size_t written = 0;
    if (s->in.get() >= 0) {
        ::fcntl(s->in.get(), F_SETFL, O_NONBLOCK);
        // Empty input closes the pipe at once, so the child sees end of file rather than waiting
        // for data.
        if (input.empty()) s->in.reset();
    }
    bool exited = false;
    int status = 0;
    char buf[8192];
    // The child's exit wakes the loop through its pidfd; without one (an old kernel) the loop looks every 20 ms.
    util::Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0)));
    while (true) {
        if (!exited) {
            // Does not block. Once this has reaped the child, its pid must not be waited for
            // again, which is what `exited` guards.
            pid_t w = ::waitpid(s->pid, &status, WNOHANG);
            if (w == s->pid) exited = true;
        }
        std::vector<pollfd> fds;
        if (s->out.get() >= 0) fds.push_back({s->out.get(), POLLIN, 0});
        if (s->err.get() >= 0) fds.push_back({s->err.get(), POLLIN, 0});
        if (s->in.get() >= 0) fds.push_back({s->in.get(), POLLOUT, 0});
        if (fds.empty() && exited) break;
        if (!exited && exit_fd) fds.push_back({exit_fd.get(), POLLIN, 0});
        // With a pidfd the wait can be unlimited, because the exit itself wakes the poll.
        int wait_ms = exit_fd ? -1 : 20;
        if (exited) wait_ms = 0;  // the child is gone: take what is buffered, never wait on a grandchild
        if (deadline != clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            // Shortens the wait to the time left: with 5 ms left, a 20 ms wait becomes 5. The cap
            // keeps a very long limit within an int.
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int n = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), wait_ms);
        // With both outputs closed and no pidfd there is nothing to poll, so this sleep keeps the
        // loop from spinning until the child exits.
        if (fds.empty()) ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
        if (n < 0 && errno != EINTR) break;
        bool progressed = false;
        for (auto& p : fds) {
            if (!p.revents || p.fd == exit_fd.get()) continue;  // an exit is taken by waitpid above
            if (p.fd == s->in.get()) {
                ssize_t w = ::write(s->in.get(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write, such as to a child that closed its input, counts as all written,
                // so the pipe is closed and the output is still collected.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size()) s->in.reset();
                progressed = true;
                continue;
            }
            ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r > 0) {
                std::string& kept = p.fd == s->out.get() ? result.out : result.err;
                size_t take = static_cast<size_t>(r);
                // Output beyond the limit is read but dropped, so the child doesn't stall on a
                // full pipe. With a limit of 10000 and 8192 bytes kept, another 8192 read adds
                // 1808.
                if (options.output_limit) take = std::min(take, options.output_limit - std::min(options.output_limit, kept.size()));
                kept.append(buf, take);
                progressed = true;
            } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
                if (p.fd == s->out.get()) s->out.reset(); else s->err.reset();
                progressed = true;
            }
        }
        // After the exit the loop runs on until a pass moves no data, so buffered output is taken
        // even when a grandchild still holds the pipe open.
        if (exited && !progressed) break;
    }
    if (result.timed_out) {
        ::kill(-s->pid, SIGKILL);
        ::kill(s->pid, SIGKILL);
    }
    // Reaps a child that was still running when the loop ended, so it does not remain a zombie.
    if (!exited) {
        while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // After a time-out the exit code and signal keep their initial values, since the status would
    // describe our own kill.
    if (!result.timed_out) decode_status(status, result);
    return result;
}

}  // namespace util
