#include "daemon/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "daemon/home.h"
#include "daemon/process.h"
#include "../engine.h"  // the engine component (daemon/engine.h is the HTTP handle)
#include "setup/tool_path.h"
#include "util/fd.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::daemon {

util::Poisonable<StartingTable> STARTING;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kStartWait = std::chrono::seconds(20);
constexpr int kStopSeconds = 15;
constexpr size_t kTailChars = 500;
constexpr off_t kTailWindow = 64 * 1024;

std::string reason(int error) { return std::strerror(error); }

// A detached thread that only waits for `pid`, so that a daemon we started leaves no zombie behind.
void watch(pid_t pid) {
    try {
        std::thread([pid] { util::wait_exit_code(pid); }).detach();
    } catch (...) {
        // No thread to be had: the process runs on unwatched.
    }
}

std::optional<Starting> take_starting(const std::filesystem::path& home) {
    auto table = STARTING.lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(home);
    if (it == (*table)->end()) return std::nullopt;
    Starting entry = it->second;
    (*table)->erase(it);
    return entry;
}

bool is_starting(const std::filesystem::path& home) {
    auto table = STARTING.lock();
    return table && (*table)->contains(home);
}

void record_starting(const std::filesystem::path& home, Starting entry) {
    auto table = STARTING.lock();
    if (!table) {
        watch(entry.pid);  // it runs on unrecorded
        return;
    }
    auto [it, inserted] = (*table)->try_emplace(home, entry);
    if (!inserted) {
        // An entry another Engine left for the same home is dropped; its process still gets waited for.
        if (it->second.pid != entry.pid) watch(it->second.pid);
        it->second = entry;
    }
}

// Whether the daemon's transport accepts a connection; the connection is closed at once.
bool probe(const DaemonInfo& info) {
    int fd = -1;
    int rc = -1;
    if (info.socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string& path = info.socket->native();
        if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
    } else if (info.port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*info.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
    } else {
        return false;
    }
    ::close(fd);
    return rc == 0;
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "exit status: " + std::to_string(WEXITSTATUS(status));
}

// The last `count` characters (not bytes) of valid UTF-8 text.
std::string last_chars(const std::string& text, size_t count) {
    size_t pos = text.size();
    size_t seen = 0;
    while (pos > 0 && seen < count) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) --pos;
        ++seen;
    }
    return text.substr(pos);
}

// The trimmed log's last 500 characters; a log that cannot be read counts as empty. Invalid bytes become
// U+FFFD rather than costing the whole tail (and with it the "No such command" that marks an old engine).
// Only the log's end is read: a daemon may have written gigabytes before it ended.
std::string log_tail(const std::filesystem::path& log) {
    int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    util::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // 500 characters are at most 2,000 bytes; the rest of the window leaves room for trailing blanks.
    const off_t window = std::min<off_t>(st.st_size, kTailWindow);
    std::string text(static_cast<size_t>(window), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, st.st_size - window + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return last_chars(std::string(util::trim(util::lossy_utf8(text))), kTailChars);
}

std::string elapsed_seconds(Clock::time_point since) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

// Whether the daemon seen in the home is one to adopt while our own is still coming up.
bool acceptable(const std::optional<std::filesystem::path>& engine_dir, const DaemonInfo& info, pid_t started) {
    if (!engine_dir || static_cast<std::int64_t>(info.pid) == started) return true;
    auto course = reuse_running(*engine_dir, info.pid);
    return course && *course == Course::reuse;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::expected<Course, std::string> reuse_running(const std::filesystem::path& engine_dir, std::uint32_t pid) {
    auto line = ps_checked(pid);
    if (!line) return std::unexpected(line.error());
    std::string command = line->value_or("");
    auto build = engine::require_build(engine_dir);
    if (!build) return std::unexpected(build.error());
    auto parts = words(command);
    if (command.starts_with(engine_dir.string() + "/python/bin/python3 ")) {
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            if (parts[i] == "-X" && parts[i + 1] == "velmora-build=" + *build) return Course::reuse;
        return Course::replace;
    }
    for (const auto& word : parts)
        if (word == "--idle-exit") return Course::replace;
    return std::unexpected("engine conflict: a velmora daemon from another install (" +
                           (parts.empty() ? std::string("(unknown)") : parts.front()) +
                           ") is running, not this app's own engine. Stop it (`velmora daemon stop`, with that "
                           "velmora) and reopen the app");
}

std::expected<void, std::string> stop_daemon(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return std::unexpected("bad daemon pid " + std::to_string(pid));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(kStopSeconds);
    while (true) {
        auto alive = is_daemon_checked(pid);
        if (!alive) return std::unexpected(alive.error());
        if (!*alive) return {};
        if (Clock::now() > deadline)
            return std::unexpected("the previous velmora daemon (pid " + std::to_string(pid) + ") didn't stop within " +
                                   std::to_string(kStopSeconds) + "s");
        std::this_thread::sleep_for(kPoll);
    }
}

std::expected<DaemonInfo, std::string> start_in(const std::optional<std::filesystem::path>& engine_dir) {
    auto path = setup::tool_path();
    if (!path) return std::unexpected(path.error());
    std::filesystem::path executable;
    if (engine_dir) {
        executable = *engine_dir / "bin/velmora";
    } else if (auto found = find_velmora(*path)) {
        executable = *found;
    } else {
        return std::unexpected(std::string(
            "velmora isn't installed: no `velmora` on PATH, in uv's tool directory, in ~/.local/bin or in Homebrew's bin"));
    }
    auto home = velmora_home();
    auto log = home / "app-daemon.log";

    Starting process;
    if (auto resumed = take_starting(home)) {
        process = *resumed;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        if (ec) return std::unexpected(home.string() + ": " + reason(ec.value()));
        // Without blocking: a FIFO in the log's place, with no reader, fails here instead of holding the call.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(log.string() + ": " + reason(errno));
        ::close(fd);

        util::ProcessOptions options;
        options.argv = {executable.string(), "daemon", "--idle-exit"};
        options.env = {{"PATH", *path}};
        options.search_path = *path;
        options.stderr_file = log;
        // The daemon outlives the window: it leads a session of its own, away from our terminal.
        options.new_session = true;
        auto pid = util::spawn(options);
        if (!pid) return std::unexpected("couldn't start " + executable.string() + " daemon: " + pid.error());
        process = Starting{*pid, Clock::now()};
    }

    auto waiting_since = Clock::now();
    int status = 0;
    while (true) {
        if (auto info = running_in(home); info && probe(*info) && acceptable(engine_dir, *info, process.pid)) {
            watch(process.pid);
            return *info;
        }
        pid_t polled = ::waitpid(process.pid, &status, WNOHANG);
        if (polled < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(reason(errno));
        }
        if (polled == process.pid) break;
        if (Clock::now() - waiting_since > kStartWait) {
            record_starting(home, process);
            return std::unexpected("engine starting: `velmora daemon` (pid " + std::to_string(process.pid) +
                                   ") has been starting for " + elapsed_seconds(process.started) + "s");
        }
        std::this_thread::sleep_for(kPoll);
    }

    // The started process is gone. A daemon may still have come up in the meantime (another start won).
    if (auto info = running_in(home)) {
        if (!engine_dir) return *info;
        auto course = reuse_running(*engine_dir, info->pid);
        if (!course) return std::unexpected(course.error());
        if (*course == Course::reuse) return *info;
        return std::unexpected("another velmora daemon (pid " + std::to_string(info->pid) +
                               ") started while this app started its own");
    }
    auto tail = log_tail(log);
    if (tail.find("No such command 'daemon'") != std::string::npos ||
        tail.find("No such command \"daemon\"") != std::string::npos)
        return std::unexpected(too_old(version_of(executable, *path)));
    return std::unexpected("`velmora daemon` exited (" + exit_text(status) + "): " + tail);
}

std::expected<DaemonInfo, std::string> ensure_with(const std::optional<std::filesystem::path>& engine_dir) {
    auto home = velmora_home();
    if (engine_dir) {
        if (auto build = engine::require_build(*engine_dir); !build) return std::unexpected(build.error());
    }
    if (is_starting(home)) return start_in(engine_dir);
    // Only a file that says plainly that no daemon runs leads to a start: a daemon.json that cannot be
    // read, or a ps that cannot run, is reported instead, so a live daemon is never started twice.
    auto running = running_in_checked(home);
    if (!running) return std::unexpected(running.error());
    auto& info = *running;
    if (!info) return start_in(engine_dir);
    if (!engine_dir) return *info;
    auto course = reuse_running(*engine_dir, info->pid);
    if (!course) return std::unexpected(course.error());
    if (*course == Course::reuse) return *info;
    if (auto stopped = stop_daemon(info->pid); !stopped) return std::unexpected(stopped.error());
    return start_in(engine_dir);
}

std::expected<DaemonInfo, std::string> ensure() { return ensure_with(engine::bundled_engine()); }

}  // namespace velmora::daemon
