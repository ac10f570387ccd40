#include "support/pty_tmux.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/text.h"

namespace testing_support {

PtyTmux::PtyTmux() : name_("agents") {
    ::setenv("TMUX_TMPDIR", dir_.path().c_str(), 1);
    ::unsetenv("TMUX");
    ::setenv("VELMORA_TMUX_LOG", log().c_str(), 1);
}

PtyTmux::~PtyTmux() {
    if (path_changed_) ::setenv("PATH", old_path_.c_str(), 1);
    // End our own server by its pid, and only that.
    auto r = tmux({"display-message", "-p", "#{pid}"});
    if (r.exit_code == 0) {
        pid_t pid = std::stoi(std::string(util::trim(r.out)));
        ::kill(pid, SIGTERM);  // it takes a moment to go; nothing later depends on it being gone
    }
    ::unsetenv("VELMORA_TMUX_LOG");
}

util::ProcessResult PtyTmux::tmux(const std::vector<std::string>& command) const {
    util::ProcessOptions o;
    o.argv = {"/usr/bin/tmux", "-L", name_};
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.env.emplace_back("TMUX", std::nullopt);
    o.timeout = std::chrono::seconds(20);
    auto r = util::run(o);
    if (!r) throw std::runtime_error("tmux: " + r.error());
    return *r;
}

std::string PtyTmux::ask(const std::vector<std::string>& command) const {
    auto r = tmux(command);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(util::trim(r.out));
}

void PtyTmux::session(const std::string& session, const std::string& command) const {
    ask({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", command});
}

std::vector<std::string> PtyTmux::sessions() const {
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
    std::filesystem::create_symlink(wrapper(), bin / "tmux");
    const char* p = ::getenv("PATH");
    old_path_ = p ? p : "";
    path_changed_ = true;
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
}

std::vector<std::string> threads_named(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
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
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testing_support
