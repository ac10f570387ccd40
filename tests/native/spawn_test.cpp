// The pseudo-terminal spawner against real programs on real terminals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "setup/spawn.h"
#include "support/test_app.h"

namespace velmora {
namespace {

// Everything the program writes until its terminal ends (EIO once the program has gone).
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

setup::Terminal spawn_sh(const std::string& script, uint16_t cols = 80, uint16_t rows = 24) {
    setup::TerminalCommand c;
    c.argv = {"/bin/sh", "-c", script};
    auto t = setup::spawn_terminal_sized(c, cols, rows);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return std::move(*t);
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// What this process's descriptors point to.
std::multiset<std::string> open_targets() {
    std::multiset<std::string> out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) out.insert(target.string());
    }
    return out;
}

TEST(Spawn, TheProgramSeesTheGivenSizeFromItsFirstQuery) {
    for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{80, 24}, {132, 43}, {1, 1}}) {
        auto t = spawn_sh("stty size", cols, rows);
        std::string out = read_all(t.reader.get());
        EXPECT_EQ(out, std::to_string(rows) + " " + std::to_string(cols) + "\r\n");
        EXPECT_EQ(WEXITSTATUS(wait_status(t.pid)), 0);
    }
}

TEST(Spawn, TheProgramLeadsANewSessionWithTheTerminalInTheForeground) {
    // Fields 6 and 8 of /proc/PID/stat: the session and the terminal's foreground group.
    auto t = spawn_sh("read -r a b c d e sid f tpgid rest < /proc/$$/stat; echo \"$$ $sid $tpgid\"");
    std::istringstream in(read_all(t.reader.get()));
    long pid = 0, sid = 0, tpgid = 0;
    in >> pid >> sid >> tpgid;
    EXPECT_EQ(pid, t.pid);
    EXPECT_EQ(sid, t.pid);
    EXPECT_EQ(tpgid, t.pid);
    EXPECT_NE(sid, ::getsid(0));
    wait_status(t.pid);
}

TEST(Spawn, AMissingProgramFailsWithTheSystemsTextAndLeavesNothingOpen) {
    auto before = open_targets();
    setup::TerminalCommand c;
    c.argv = {"/nonexistent/program"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().value(), ENOENT);
    EXPECT_EQ(t.error().message(), "No such file or directory");
    c.argv = {"no-such-program-anywhere"};
    t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().value(), ENOENT);
    EXPECT_EQ(open_targets(), before);
}

TEST(Spawn, AnExecThatFailsInTheChildIsReportedAndReaped) {
    // A folder passes the lookup (it has a slash) but cannot be executed: only execve itself fails.
    testing_support::TempDir dir;
    auto before = open_targets();
    setup::TerminalCommand c;
    c.argv = {dir.path().string()};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().value(), EACCES);
    EXPECT_EQ(t.error().message(), "Permission denied");
    EXPECT_EQ(open_targets(), before);
    // No child of ours is left, not even a zombie.
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::string listed;
    std::getline(children, listed);
    EXPECT_EQ(listed, "");
}

TEST(Spawn, NoDescriptorOfOursReachesTheChildAndWeKeepNoSlave) {
    setup::TerminalCommand c;
    c.argv = {"ls", "-l", "/proc/self/fd/"};
    // A descriptor of ours that is not close-on-exec, as libraries and whoever started us leave them.
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);
    auto t = setup::spawn_terminal_sized(c, 200, 24);
    ASSERT_TRUE(t);
    std::string out = read_all(t->reader.get());
    wait_status(t->pid);
    std::istringstream in(out);
    std::string line, slave;
    std::set<int> fds;
    while (std::getline(in, line)) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        std::string target = line.substr(arrow + 4);
        if (!target.empty() && target.back() == '\r') target.pop_back();
        if (fd <= 2) {
            EXPECT_TRUE(target.starts_with("/dev/pts/")) << line;
            slave = target;
        } else {
            // Only the listing's own folder: nothing of ours (stray pipes, master, duplicates, report pipe).
            EXPECT_TRUE(target.starts_with("/proc/")) << line;
        }
        fds.insert(fd);
    }
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << out;
    ASSERT_FALSE(slave.empty());
    EXPECT_FALSE(open_targets().contains(slave));
    for (int fd : {t->reader.get(), t->writer.get(), t->master.get()})
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(stray[0]);
    ::close(stray[1]);
}

TEST(Spawn, InputReachesTheProgramAndStandardErrorArrivesLikeOutput) {
    auto t = spawn_sh("stty -echo; read -r line; echo \"out:$line\"; echo \"err:$line\" >&2");
    std::string input = "hello\n";
    ASSERT_EQ(::write(t.writer.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string out = read_all(t.reader.get());
    EXPECT_NE(out.find("out:hello\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("err:hello\r\n"), std::string::npos) << out;
    wait_status(t.pid);
}

TEST(Spawn, ClosingTheMasterHangsTheProgramUp) {
    setup::TerminalCommand c;
    c.argv = {"sleep", "100"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_TRUE(t);
    t->reader.reset();
    t->writer.reset();
    t->master.reset();
    int status = wait_status(t->pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(Spawn, EnvironmentChangesAndFolderPassThrough) {
    testing_support::TempDir dir;
    ::setenv("VELMORA_SPAWN_GONE", "1", 1);
    setup::TerminalCommand c;
    c.argv = {"sh", "-c", "echo \"$TERM|${VELMORA_SPAWN_GONE-unset}|$(pwd)\""};
    c.env = {{"TERM", "xterm-256color"}, {"VELMORA_SPAWN_GONE", std::nullopt}};
    c.cwd = dir.path();
    c.search_path = "/usr/bin:/bin";
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ::unsetenv("VELMORA_SPAWN_GONE");
    ASSERT_TRUE(t);
    EXPECT_EQ(read_all(t->reader.get()), "xterm-256color|unset|" + dir.path().string() + "\r\n");
    wait_status(t->pid);
}

TEST(Spawn, TheChildStartsWithAnEmptyMaskAndSigpipeAtItsDefault) {
    // The application ignores SIGPIPE and may block signals; neither may reach the child.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    // The program reads its own status: a shell that forked it would show its own mask while it waits,
    // and dash blocks every signal for that wait.
    auto t = spawn_sh("exec grep -E '^(SigBlk|SigIgn)' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::signal(SIGPIPE, old);
    std::string out = read_all(t.reader.get());
    wait_status(t.pid);
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    // Bit 13 (SIGPIPE) clear in the ignored set.
    auto at = out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0ull) << out;
}

}  // namespace
}  // namespace velmora
