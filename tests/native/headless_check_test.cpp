// "--headless-check" as a user runs it: the real velmora-app binary, its standard streams and exit code,
// against a stand-in daemon that runs already, one the check must start itself, and no engine at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "daemon/info.h"
#include "support/daemon_relay_support.h"
#include "support/standin.h"
#include "util/text.h"

// The environment of the test process. run_app copies it for each run, so a test changes just the
// variables it names and later tests still see the original values.
extern char** environ;

namespace velmora {
namespace {

// The code stays -1 when the app could not be started or was ended by a signal, so neither case
// can pass for an exit code of 0 or 1.
struct Outcome {
    int code = -1;
    std::string out, err;
    bool streams_ended = false;  // both pipes reached their end (nothing kept them open)
};

// Runs the app with these variables changed (an empty optional removes one) and reads both outputs to
// their end. The limit only keeps a broken run from hanging the suite.
Outcome run_app(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Inherited entries whose name is being changed are dropped here. The new value is then
        // the one entry of that name, and a variable that is to be removed is really absent.
        if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : changes)
        if (v) env.push_back(k + "=" + *v);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not grow or change between here and the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the app. The copies made by adddup2 lack
    // that flag, so the app holds the write ends only as its streams 1 and 2.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string binary = VELMORA_APP_BINARY;
    char arg0[] = "velmora-app";
    char arg1[] = "--headless-check";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    // posix_spawn takes the path as it is and does not search PATH, so a test may point PATH at an
    // empty directory. It returns the error number instead of setting errno, which is why rc goes
    // to strerror.
    int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "cannot start " << binary << ": " << ::strerror(rc);
        return outcome;
    }
    // The write ends were closed on this side above. Otherwise this process would keep both pipes
    // open itself and no read would ever report the end.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_streams = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
        // The half-second limit brings the loop back to its deadline even when the app writes
        // nothing.
        if (::poll(fds, 2, 500) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll skips. A hang-up is read as well, since
            // bytes may still be waiting in the pipe; the stream counts as ended only when a read
            // returns no data.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    outcome.streams_ended = open_streams == 0;
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(HeadlessCheck, ARunningDaemonAnswering200PrintsItsMetadataAndExits0) {
    testing_support::RelayStandin standin(testing_support::Transport::unix_socket);
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto outcome = run_app({{"VELMORA_HOME", standin.home().string()}, {"VELMORA_BIN", std::nullopt}});
    EXPECT_TRUE(outcome.streams_ended);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    ASSERT_TRUE(outcome.out.starts_with("velmora daemon: {")) << outcome.out;
    ASSERT_TRUE(outcome.out.ends_with("}\n")) << outcome.out;
    auto meta = nlohmann::json::parse(outcome.out.substr(16), nullptr, false);
    EXPECT_EQ(meta.value("pid", 0u), standin.info()->pid);
}

TEST(HeadlessCheck, AnyOtherStatusGoesToStandardErrorWithExit1) {
    testing_support::RelayStandin standin(testing_support::Transport::tcp);
    ASSERT_TRUE(standin.ok()) << standin.error();
    standin.rule({{"path", "/v1/meta"}, {"mode", "status"}, {"status", 503}, {"body", "down for now"}});
    auto outcome = run_app({{"VELMORA_HOME", standin.home().string()}, {"VELMORA_BIN", std::nullopt}});
    EXPECT_TRUE(outcome.streams_ended);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "velmora daemon answered 503: \"down for now\"\n");
}

// PATH and HOME both lead to fresh temporary directories and VELMORA_BIN is removed, so an engine
// installed on the test machine is not found through them.
TEST(HeadlessCheck, NoEngineWritesTheStartHooksTextAndExits1) {
    testing_support::TempDir home, bin;
    auto outcome = run_app({{"VELMORA_HOME", home.path().string()},
                            {"VELMORA_BIN", std::nullopt},
                            {"HOME", home.path().string()},
                            {"PATH", bin.path().string()}});
    EXPECT_TRUE(outcome.streams_ended);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    // This must come before the next check: for empty text size() - 1 wraps round to npos, which
    // is also what find returns, and the one-line check would pass.
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;  // one line
    EXPECT_FALSE(std::filesystem::exists(home.path() / "daemon.json"));
}

TEST(HeadlessCheck, StartsTheDaemonAndReturnsWithoutWaitingForIt) {
    testing_support::TempDir home;
    auto pids = home / "pids";
    auto outcome = run_app({{"VELMORA_HOME", home.path().string()},
                            {"VELMORA_BIN", testing_support::standin_executable().string()},
                            {"VELMORA_STANDIN_PIDFILE", pids.string()},
                            {"VELMORA_STANDIN_IDLE_MS", "60000"}});
    // Ending the daemon the check started (by its pid) comes first, whatever the outcome.
    auto started = util::read_file(pids);
    if (started) {
        std::istringstream lines(*started);
        // The file may hold several pids, and each one read is ended.
        for (pid_t pid; lines >> pid;) testing_support::end_process(pid);
    }
    // This does not stop the test, so the app's own output is still reported below when no daemon
    // was started.
    EXPECT_TRUE(started) << "the check started no daemon";
    // Both outputs ended with the app although the daemon it started was still running.
    EXPECT_TRUE(outcome.streams_ended);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.starts_with("velmora daemon: {")) << outcome.out << outcome.err;
}

}  // namespace
}  // namespace velmora
