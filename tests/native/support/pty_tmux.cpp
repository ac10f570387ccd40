/*
 * Runs a tmux server under a temporary directory and drives it through the tmux program with a
 * fixed socket name. Construction changes this process's environment, so programs that inherit it
 * look for their tmux sockets there and find the call log's path. The server's pid comes from the
 * kernel through that socket, and the destructor uses it to end the server. Free helpers list
 * thread names and poll for a condition.
 */
#include "support/pty_tmux.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/fd.h"
#include "util/text.h"

namespace testing_support {

PtyTmux::PtyTmux() : name_("agents") {
    ::setenv("TMUX_TMPDIR", dir_.path().c_str(), 1);
    ::unsetenv("TMUX");
    ::setenv("VELMORA_TMUX_LOG", log().c_str(), 1);
}

PtyTmux::~PtyTmux() {
    // The flag is needed because an empty old_path_ can also mean that PATH was saved as empty.
    if (path_changed_) ::setenv("PATH", old_path_.c_str(), 1);
    // End our own server by its pid, and only that.
    if (pid_t pid = server_pid(); pid > 1) {
        ::kill(pid, SIGCONT);  // a test may have stopped it
        ::kill(pid, SIGTERM);  // it takes a moment to go; nothing later depends on it being gone
    }
    ::unsetenv("VELMORA_TMUX_LOG");
}

pid_t PtyTmux::server_pid() const {
    // tmux puts its socket in a folder named after the user id: for uid 1000 this is
    // tmux-1000/agents under the temporary directory.
    auto socket = dir_.path() / ("tmux-" + std::to_string(::getuid())) / name_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero; a cut-off one would name another socket.
    if (socket.native().size() >= sizeof addr.sun_path) return -1;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel gives the peer's pid as this process's pid namespace sees it, so it can be passed
    // to kill().
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
}

util::ProcessResult PtyTmux::tmux(const std::vector<std::string>& command) const {
    util::ProcessOptions o;
    // The absolute path bypasses the wrapper even when that comes first on PATH, so these calls
    // stay out of its log.
    o.argv = {"/usr/bin/tmux", "-L", name_};
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.env.emplace_back("TMUX", std::nullopt);
    o.timeout = std::chrono::seconds(20);
    auto r = util::run(o);
    // Only a failure to run tmux throws; a non-zero exit code is left to the caller.
    if (!r) throw std::runtime_error("tmux: " + r.error());
    return *r;
}

std::string PtyTmux::ask(const std::vector<std::string>& command) const {
    auto r = tmux(command);
    // EXPECT records the failure and goes on, so the output is still returned.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(util::trim(r.out));
}

void PtyTmux::session(const std::string& session, const std::string& command) const {
    ask({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", command});
}

std::vector<std::string> PtyTmux::sessions() const {
    // This uses tmux() and not ask(), so having no server gives an empty list and no test failure.
    auto r = tmux({"list-sessions", "-F", "#{session_name}"});
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

std::vector<std::string> PtyTmux::view_sessions() const {
    std::vector<std::string> out;
    for (auto& s : sessions())
        if (s.starts_with("velmora-view-")) out.push_back(s);
    return out;
}

std::filesystem::path PtyTmux::wrapper() { return source_dir() / "tests/native/fixtures/pty_view/tmux"; }

std::vector<std::vector<std::string>> PtyTmux::calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            auto tab = line.find('\x1f', start);
            // For the last field `tab` is npos, and substr then takes the rest of the line. Empty
            // fields are kept: with | as the separator, "-|pipe|" gives "-", "pipe" and "".
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(std::move(fields));
    }
    return out;
}

void PtyTmux::wrapper_first_on_path() {
    auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    // A second call throws here because the link exists, before the saved PATH could be
    // overwritten.
    std::filesystem::create_symlink(wrapper(), bin / "tmux");
    const char* p = ::getenv("PATH");
    old_path_ = p ? p : "";
    path_changed_ = true;
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
}

std::vector<std::string> threads_named(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    // Linux keeps at most 15 characters of a thread name, so a longer prefix matches nothing. If
    // the folder cannot be opened, the list is empty.
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

bool eventually(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it runs at least once even with `seconds` at 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testing_support
