#include "daemon/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/http.h"

#include "util/process.h"
#include "util/text.h"

namespace velmora::daemon {
namespace {

// "--version" runs while the caller holds its Engine's cache lock: an engine that hangs must not hold
// every request of the application with it.
constexpr std::chrono::seconds kVersionLimit{10};

}  // namespace

std::expected<std::optional<std::string>, std::string> ps_checked(std::uint32_t pid) {
    util::ProcessOptions options;
    options.argv = {"ps", "-o", "command=", "-p", std::to_string(pid)};
    auto result = util::run(options);
    auto failed = [pid](const std::string& reason) {
        return std::unexpected("couldn't check whether pid " + std::to_string(pid) + " is a velmora daemon: ps: " + reason);
    };
    if (!result) return failed(result.error());
    if (result->signal != 0) return failed("ended by signal " + std::to_string(result->signal));
    if (result->exit_code != 0) return std::optional<std::string>();
    return std::optional<std::string>(std::string(util::trim(util::lossy_utf8(result->out))));
}

std::optional<std::string> ps(std::uint32_t pid) { return ps_checked(pid).value_or(std::nullopt); }

namespace {

// The whole of a small /proc file; none when the process is gone, the reason when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_proc(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    util::Fd owned(fd);
    std::string text;
    char block[4096];
    while (true) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == ESRCH) return std::optional<std::string>();
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> command_line_checked(std::uint32_t pid) {
    // Without /proc there is nothing to read here: ps answers instead.
    struct stat self {};
    if (::stat("/proc/self/cmdline", &self) != 0) return ps_checked(pid);
    auto failed = [pid](const std::string& reason) {
        return std::unexpected("couldn't check whether pid " + std::to_string(pid) + " is a velmora daemon: /proc: " + reason);
    };
    const std::string dir = "/proc/" + std::to_string(pid);
    auto args = read_proc(dir + "/cmdline");
    if (!args) return failed(args.error());
    if (!*args) return std::optional<std::string>();
    std::string line;
    if (!(*args)->empty()) {
        // The arguments joined by spaces, a line break as a space and other control characters as "?",
        // as ps prints them. (ps shows text beyond ASCII as its locale lets it; the words that make a
        // daemon are ASCII, so what it shows there decides nothing.)
        line.reserve((*args)->size());
        for (char c : **args) {
            auto byte = static_cast<unsigned char>(c);
            line += byte == 0 || c == '\n' ? ' ' : (byte < 0x20 || byte == 0x7f) ? '?' : c;
        }
    } else {
        // No arguments (a kernel thread, or a process that has ended but not been waited for): its name
        // in brackets, and "<defunct>" after the name of an ended one.
        auto stat = read_proc(dir + "/stat");
        if (!stat) return failed(stat.error());
        if (!*stat) return std::optional<std::string>();
        const std::string& text = **stat;
        auto open = text.find('(');
        auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) return std::optional<std::string>();
        line = "[" + text.substr(open + 1, close - open - 1) + "]";
        if (close + 2 < text.size() && text[close + 2] == 'Z') line += " <defunct>";
    }
    return std::optional<std::string>(std::string(util::trim(util::lossy_utf8(line))));
}

std::expected<bool, std::string> is_daemon_now(std::uint32_t pid) {
    auto line = command_line_checked(pid);
    if (!line) return std::unexpected(line.error());
    return *line && (*line)->find("velmora") != std::string::npos && (*line)->find("daemon") != std::string::npos;
}

std::expected<bool, std::string> is_daemon_checked(std::uint32_t pid) {
    auto line = ps_checked(pid);
    if (!line) return std::unexpected(line.error());
    return *line && (*line)->find("velmora") != std::string::npos && (*line)->find("daemon") != std::string::npos;
}

bool is_daemon(std::uint32_t pid) { return is_daemon_checked(pid).value_or(false); }

namespace {

// The text of daemon.json: none when there is no such file, an error when something else is there.
std::expected<std::optional<std::string>, std::string> read_daemon_json(const std::filesystem::path& file) {
    auto refused = [&file](const std::string& why) { return std::unexpected("no running velmora daemon: " + file.string() + why); };
    int fd;
    do fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return refused(std::string(": ") + std::strerror(errno));
    }
    util::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refused(std::string(": ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused(" is not a regular file");
    if (st.st_size > static_cast<off_t>(kMaxDaemonJson)) return refused(" is larger than " + size_text(kMaxDaemonJson));
    // Read at most one byte past the cap: a file that grows meanwhile is refused too.
    std::string text(kMaxDaemonJson + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(std::string(": ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxDaemonJson) return refused(" is larger than " + size_text(kMaxDaemonJson));
    text.resize(got);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::optional<DaemonInfo>, std::string> running_in_checked(const std::filesystem::path& home) {
    auto text = read_daemon_json(home / "daemon.json");
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<DaemonInfo>();
    auto info = parse_daemon_info(**text);
    if (!info) return std::optional<DaemonInfo>();
    if (!info->socket && !info->port) return std::optional<DaemonInfo>();
    if (info->token.empty()) return std::optional<DaemonInfo>();
    // Read from /proc: this runs at every connect, and a ps started for it cost tens of milliseconds of
    // the window's start (over a hundred while the machine is busy starting the window).
    auto alive = is_daemon_now(info->pid);
    if (!alive) return std::unexpected(alive.error());
    if (!*alive) return std::optional<DaemonInfo>();
    return info;
}

std::optional<DaemonInfo> running_in(const std::filesystem::path& home) {
    return running_in_checked(home).value_or(std::nullopt);
}

std::optional<std::string> version_of(const std::filesystem::path& executable, const std::string& path) {
    util::ProcessOptions options;
    options.argv = {executable.string(), "--version"};
    options.env = {{"PATH", path}};
    options.search_path = path;
    options.timeout = kVersionLimit;
    auto result = util::run(options);
    if (!result || result->timed_out) return std::nullopt;
    auto out = util::lossy_utf8(result->out);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t end = out.size();
    while (end > 0 && is_space(out[end - 1])) --end;
    if (end == 0) return std::nullopt;
    size_t begin = end;
    while (begin > 0 && !is_space(out[begin - 1])) --begin;
    return out.substr(begin, end - begin);
}

std::string too_old(const std::optional<std::string>& version) {
    if (version)
        return "engine too old: velmora " + *version +
               " has no `daemon` command. Upgrade it: uv tool upgrade velmora";
    return "engine too old: the installed velmora has no `daemon` command. Upgrade it: uv tool upgrade velmora";
}

}  // namespace velmora::daemon
