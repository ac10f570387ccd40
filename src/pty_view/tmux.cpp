/*
 * Turns a server's name into tmux arguments and a socket path, runs tmux under a time limit, and
 * decides from version texts which program may attach. server_args() comes first, since
 * socket_path() and run_tmux() take its result. client_for() returns the application's tmux when
 * the two version texts are equal; otherwise it finds the server's process through the socket and
 * asks that executable for its version. No state is kept between calls, and expected failures come
 * back as message texts or empty optionals.
 */
#include "pty_view/tmux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "engine.h"
#include "setup/spawn.h"
#include "util/text.h"

namespace velmora::pty_view {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// The prefix must not be empty: every string starts with an empty one, so the loop would never
// end.
std::string_view strip_prefix_repeated(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

// Owned by root or by us, and writable by nobody else.
bool safe_to_run(const std::filesystem::path& p, uid_t uid) {
    // stat follows links, so the owner and mode are those of the target. Mode 0755 passes; 0775
    // has the group's write bit and is refused.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != uid) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Connects only to learn from the kernel which process holds the other end, then reads that
// process's executable from /proc. Any step that fails gives none.
std::optional<std::filesystem::path> server_executable(const std::filesystem::path& socket) {
    uid_t uid = ::getuid();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // The terminating zero is copied too, so the path must be shorter than the array: with Linux's
    // 108 bytes, 107 characters is the longest that fits.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    setup::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool got = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    fd.reset();
    // A pid of 0 stands for a process outside this pid namespace, which has no entry in our /proc.
    if (!got || cred.uid != uid || cred.pid <= 0) return std::nullopt;

    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
    if (ec) return std::nullopt;
    // If the file was deleted or replaced while the server ran, the link's text ends in "
    // (deleted)", and canonical() fails because no such path exists.
    auto canonical = std::filesystem::canonical(exe, ec);
    if (ec) return std::nullopt;
    // The directory counts as well, because whoever can write to it can put another file in the
    // executable's place.
    if (!safe_to_run(canonical, uid) || !safe_to_run(canonical.parent_path(), uid)) return std::nullopt;
    return exe;
}

}  // namespace

// "+12" gives 12. "++12" fails because from_chars takes no sign for an unsigned type, "12a"
// because characters are left over, and "4294967296" because it overflows.
std::optional<uint32_t> decimal_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string tmux_text(std::string_view bytes) { return std::string(util::trim(util::lossy_utf8(bytes))); }

// The pieces point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b";
// a last line without a line feed keeps its carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::filesystem::path tmux_binary() {
    if (auto engine = engine::bundled_engine()) {
        auto bundled = *engine / "bin" / "tmux";
        std::error_code ec;
        if (std::filesystem::exists(bundled, ec)) return bundled;
    }
    return "tmux";
}

// The result is either empty or exactly two items, which socket_path() relies on. A name with a
// slash is taken as a path before the character check, so that check applies to plain names only:
// "work" gives -L work, and "a b" is an error.
std::expected<ServerArgs, std::string> server_args(const std::optional<std::string>& server) {
    if (!server) return ServerArgs{};
    std::string name(util::trim(*server));
    if (name.empty()) return ServerArgs{};
    if (name.find('/') != std::string::npos) return ServerArgs{"-S", name};
    for (unsigned char c : name)
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_')
            return std::unexpected("not a tmux server name: " + name);
    if (iequals(name, "default")) return ServerArgs{};
    return ServerArgs{"-L", name};
}

// Has to name the same socket tmux itself picks for -L: for uid 1000 and "work",
// /tmp/tmux-1000/work.
std::filesystem::path socket_of(const std::string& name) {
    const char* dir = ::getenv("TMUX_TMPDIR");
    std::filesystem::path base = (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
    return base / ("tmux-" + std::to_string(::getuid())) / name;
}

std::filesystem::path socket_path(const ServerArgs& server) {
    if (server.size() == 2 && server[0] == "-S") return server[1];
    if (server.size() == 2 && server[0] == "-L") return socket_of(server[1]);
    return socket_of("default");
}

std::expected<util::ProcessResult, std::string> run_tmux(const std::filesystem::path& program,
                                                         const ServerArgs& server,
                                                         const std::vector<std::string>& command,
                                                         std::optional<std::string> input) {
    util::ProcessOptions options;
    options.argv.reserve(2 + server.size() + command.size());
    options.argv.push_back(program.string());
    options.argv.push_back("-u");
    // The server's options must precede the command, since tmux reads its global options only up
    // to there.
    options.argv.insert(options.argv.end(), server.begin(), server.end());
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    // With TMUX set and neither -L nor -S given, tmux would use the server named there instead of
    // the default one.
    options.env.emplace_back("TMUX", std::nullopt);
    options.input = std::move(input);
    options.timeout = kTmuxDeadline;
    auto r = util::run(options);
    // A run that timed out still has a result, so it is turned into an error here. A nonzero exit
    // code is not: callers test exit_code themselves.
    if (r && r->timed_out)
        return std::unexpected("tmux didn't answer within " + std::to_string(kTmuxDeadline.count()) + " seconds");
    return r;
}

std::expected<std::string, std::string> client_version(const std::filesystem::path& program) {
    auto r = run_tmux(program, {}, {"-V"});
    if (!r) return std::unexpected("couldn't run tmux (" + program.string() + "): " + r.error());
    return tmux_text(r->out);
}

// "tmux 3.4a" gives {3, 4}, "tmux next-3.6" gives {3, 6} and "tmux 3" gives {3, 0}. Development
// builds without a number get the highest major, so they pass any minimum.
std::optional<Version> parse_version(std::string_view text) {
    std::string_view rest = util::trim(text);
    rest = util::trim(strip_prefix_repeated(rest, "tmux"));
    if (rest == "master" || rest.starts_with("openbsd-")) return Version{std::numeric_limits<uint32_t>::max(), 0};
    rest = strip_prefix_repeated(rest, "next-");
    auto dot = rest.find('.');
    auto major = decimal_u32(rest.substr(0, dot));
    if (!major) return std::nullopt;
    uint32_t minor = 0;
    if (dot != std::string_view::npos) {
        std::string_view m = rest.substr(dot + 1);
        size_t n = 0;
        while (n < m.size() && m[n] >= '0' && m[n] <= '9') ++n;
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(m.data(), m.data() + n, v);
        // The major number must be read whole, but the minor is lenient: with no digits, or too
        // many for 32 bits, it stays 0.
        if (n > 0 && ec == std::errc() && p == m.data() + n) minor = v;
    }
    return Version{*major, minor};
}

std::expected<void, std::string> check_version(std::string_view text, std::string_view label) {
    std::string trimmed(util::trim(text));
    auto v = parse_version(trimmed);
    std::string min = std::to_string(kMinimumVersion.major) + "." + std::to_string(kMinimumVersion.minor);
    if (!v)
        return std::unexpected(std::string(label) + " says its version is " + util::quoted(trimmed) +
                               ", which velmora can't read: it needs tmux " + min + " or newer.");
    // Compares numbers, major first: 3.10 is newer than 3.2, and 3.2a counts as 3.2 and passes.
    if (*v < kMinimumVersion)
        return std::unexpected(std::string(label) + " is " + trimmed + ", and velmora needs tmux " + min +
                               " or newer to show a session. Update tmux, then reopen the session.");
    return {};
}

std::expected<std::filesystem::path, std::string> client_for(const std::filesystem::path& app_tmux,
                                                             std::string_view app_version,
                                                             const std::filesystem::path& socket,
                                                             std::string_view server_version) {
    // The whole texts are compared, so 3.4 and 3.4a differ. Both must have the form "tmux 3.4", as
    // client_version() returns it.
    if (app_version == server_version) return app_tmux;
    if (auto exe = server_executable(socket)) {
        // The file at that path may have been upgraded since the server started, so it is asked
        // for its own version.
        auto v = client_version(*exe);
        if (v && *v == server_version) return *exe;
    }
    return std::unexpected("The agents' tmux server is " + std::string(server_version) + " and the app's is " +
                           std::string(app_version) +
                           ": a tmux client only attaches to a server of its own version, and the server's own "
                           "tmux couldn't be found.");
}

util::Json status_of(const std::filesystem::path& program) {
    util::Json out;
    auto version = client_version(program);
    std::expected<void, std::string> checked;
    if (version) checked = check_version(*version, kAppLabel);
    // checked starts out as a success, so it means nothing unless version holds a value.
    if (version && checked) {
        out["kind"] = "ready";
        out["tmux"] = *version;
    } else {
        out["kind"] = "unusable";
        out["message"] = version ? checked.error() : version.error();
    }
    return out;
}

}  // namespace velmora::pty_view
