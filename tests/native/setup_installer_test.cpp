// The guided installer with real programs in real pseudo-terminals, through the page's commands where
// the page's side matters.
#include <stdlib.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "lib.h"
#include "setup/installer.h"
#include "support/test_app.h"
#include "util/lock.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::call_command;
using testing_support::RecordingChannel;
using testing_support::TempDir;
using testing_support::TestApp;

// Runs short shell scripts through the installer's terminal and checks what a recording channel
// receives: data events holding base64 output, then an exit event. A test usually starts a run,
// attaches a channel with the setup_install_attach command, and waits for a text or the exit
// before it reads the output. The fixture registers one installer in the test app, so direct calls
// and page commands act on the same current run. Tests that need their own script start the
// installer directly, because the start command takes no script and runs the embedded one.
setup::TerminalCommand shell_command(const std::string& script) {
    setup::TerminalCommand c;
    c.argv = {"/bin/sh", "-c", script};
    return c;
}

bool is_exit(const nlohmann::json& m) { return m["kind"] == "exit"; }

// Waits until the data events on `channel` hold `text`.
bool wait_for_text(const RecordingChannel& channel, const std::string& text) {
    // Each round waits for one message more than have arrived, or 10 ms, so new output cuts the
    // pause short. If the text never comes, 2000 rounds end after about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        // Searches everything received so far, because terminal output can be split over several
        // events at any byte.
        if (channel.data().find(text) != std::string::npos) return true;
        channel.wait_count(channel.messages().size() + 1, std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<int> exit_code_of(const RecordingChannel& channel) {
    // A run that hasn't ended after 30 seconds gives no value, which differs from every expected
    // code, so the caller fails rather than hangs.
    auto m = channel.wait_for(is_exit, std::chrono::seconds(30));
    if (!m) return std::nullopt;
    return (*m)["code"].get<int>();
}

// A channel travels in JSON as an object with this one key holding its id, and the command looks
// the id up in the app.
nlohmann::json channel_arg(uint32_t id) { return {{"__velmoraChannel", id}}; }

using Calls = std::vector<std::pair<std::string, nlohmann::json>>;

// The commands the page sends to the current run, each with arguments it would accept.
Calls run_commands(uint32_t channel) {
    // Only the attach uses the channel id. Because all three argument sets decode, a refusal comes
    // from the installer's state and not from argument checking.
    return {
        {"setup_install_attach", {{"channel", channel_arg(channel)}}},
        {"setup_install_write", {{"data", "y\n"}}},
        {"setup_install_resize", {{"cols", 100u}, {"rows", 30u}}},
    };
}

// Each call fails with `error`.
void expect_refused(TestApp& app, const Calls& calls, const std::string& error) {
    for (const auto& [name, args] : calls) {
        auto answer = call_command(app, name, args);
        // Reading the error of a successful answer is not allowed, so this has to stop first. It
        // leaves only this helper; a caller that must stop too wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), error) << name;
    }
}

class Installer : public ::testing::Test {
protected:
    // Commands reach the installer through the app's state, so it has to be registered before the
    // first call.
    Installer() { app.manage<setup::Installer>(); }
    setup::Installer& installer() { return app.state<setup::Installer>(); }
    std::shared_ptr<RecordingChannel> attach() {
        auto [id, channel] = app.make_channel();
        auto answer = call_command(app, "setup_install_attach", {{"channel", channel_arg(id)}});
        // ASSERT can't be used in a function that returns a value. After a refused attach the test
        // goes on with a silent channel and fails again at its next wait.
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return channel;
    }
    TestApp app;
};

TEST_F(Installer, CommandsBeforeAnyStartAnswerNoInstallHasStarted) {
    auto [id, channel] = app.make_channel();
    ASSERT_NO_FATAL_FAILURE(expect_refused(app, run_commands(id), "no install has started"));
    EXPECT_TRUE(channel->messages().empty());
}

TEST_F(Installer, ARunStreamsItsOutputInItsTerminalAndDeliversItsExitCode) {
    ASSERT_TRUE(installer().start(shell_command("stty size; printf 'hello from the run\\n'; exit 3")).has_value());
    auto channel = attach();
    ASSERT_EQ(exit_code_of(*channel), 3);
    // An 80 x 24 terminal from the first query, and the output as the terminal shows it.
    EXPECT_EQ(channel->data(), "24 80\r\nhello from the run\r\n");
    auto messages = channel->messages();
    EXPECT_TRUE(is_exit(messages.back()));
    EXPECT_EQ(setup::exit_event(3).dump(), R"({"kind":"exit","code":3})");
    // Output need not be UTF-8, so it is sent as base64: the bytes 68 69 ff become "aGn/".
    EXPECT_EQ(setup::data_event("hi\xff").dump(), R"({"kind":"data","data":"aGn/"})");
}

TEST_F(Installer, OneRunAtATimeAndInputReachesTheRun) {
    // read blocks until a line arrives, which keeps this run alive while the second start is
    // tried.
    ASSERT_TRUE(installer().start(shell_command("echo ready; read line; echo \"got [$line]\"")).has_value());
    auto channel = attach();
    ASSERT_TRUE(wait_for_text(*channel, "ready"));

    auto second = call_command(app, "setup_install_start", nlohmann::json::object());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "an install is already running");

    ASSERT_TRUE(call_command(app, "setup_install_write", {{"data", "yes\n"}}).has_value());
    ASSERT_EQ(exit_code_of(*channel), 0);
    // Echo is still on in this terminal, so the typed "yes" comes back as well. That is why the
    // test searches for the line instead of comparing the whole output.
    EXPECT_NE(channel->data().find("got [yes]"), std::string::npos);

    // Once ended, a start replaces the run: the old output is gone, and the old channel hears nothing.
    size_t old_count = channel->messages().size();
    ASSERT_TRUE(installer().start(shell_command("echo second run")).has_value());
    auto fresh = attach();
    ASSERT_EQ(exit_code_of(*fresh), 0);
    EXPECT_EQ(fresh->data(), "second run\r\n");
    EXPECT_EQ(channel->messages().size(), old_count);
}

TEST_F(Installer, ALateAttachReplaysExactlyTheLastMebibyte) {
    // The numbers take 1,388,895 digits and each line ends in two bytes, 1,888,895 bytes in all,
    // so the beginning no longer fits in what is kept.
    ASSERT_TRUE(installer().start(shell_command("seq 1 250000")).has_value());
    {
        auto watcher = attach();
        // Waiting for the end here means the later attach meets a finished run and gets everything
        // from the replay.
        ASSERT_EQ(exit_code_of(*watcher), 0);
    }
    std::string printed;
    for (int i = 1; i <= 250000; ++i) printed += std::to_string(i) + "\r\n";
    ASSERT_GT(printed.size(), setup::kKeptOutput);

    auto late = attach();
    // Read without a wait: for a finished run, the kept output and the exit must already be on the
    // channel when the attach answers.
    auto messages = late->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["kind"], "data");
    // The limit counts bytes, not lines, so the replay may begin in the middle of a number.
    EXPECT_EQ(testing_support::decode_base64(messages[0]["data"].get<std::string>()), printed.substr(printed.size() - setup::kKeptOutput));
    EXPECT_EQ(messages[1]["kind"], "exit");
    EXPECT_EQ(messages[1]["code"], 0);
}

TEST_F(Installer, ASecondAttachTakesOverFromTheFirst) {
    // With echo off the written "go" doesn't come back, so the whole output can be compared
    // exactly.
    ASSERT_TRUE(installer().start(shell_command("stty -echo; echo one; read x; echo two")).has_value());
    auto first = attach();
    ASSERT_TRUE(wait_for_text(*first, "one"));
    auto second = attach();
    // The run is blocked in read here, so the count is stable. If the first channel were still
    // attached, "two" and the exit would raise it.
    size_t first_count = first->messages().size();
    ASSERT_TRUE(call_command(app, "setup_install_write", {{"data", "go\n"}}).has_value());
    ASSERT_EQ(exit_code_of(*second), 0);
    // The replay and what followed, each byte once and in order.
    EXPECT_EQ(second->data(), "one\r\ntwo\r\n");
    EXPECT_EQ(first->messages().size(), first_count);
}

TEST_F(Installer, ARunEndedByASignalHasExitCodeMinusOne) {
    // $$ is the shell itself, and signal 9 can't be caught, so the run ends without an exit status
    // of its own.
    ASSERT_TRUE(installer().start(shell_command("kill -9 $$")).has_value());
    auto channel = attach();
    EXPECT_EQ(exit_code_of(*channel), -1);
}

TEST_F(Installer, ResizeReachesTheRunAndStillAnswersAfterItEnded) {
    ASSERT_TRUE(installer().start(shell_command("stty -echo; echo ready; read x; stty size")).has_value());
    auto channel = attach();
    // "ready" comes after echo is off and before the read. The resize is then sent ahead of the
    // newline that lets stty run, so stty sees the new size.
    ASSERT_TRUE(wait_for_text(*channel, "ready"));
    ASSERT_TRUE(call_command(app, "setup_install_resize", {{"cols", 132u}, {"rows", 43u}}).has_value());
    ASSERT_TRUE(call_command(app, "setup_install_write", {{"data", "\n"}}).has_value());
    ASSERT_EQ(exit_code_of(*channel), 0);
    // Set as 132 columns by 43 rows, printed rows first.
    EXPECT_EQ(channel->data(), "ready\r\n43 132\r\n");

    // The page may send a resize or a keystroke before it learns of the exit, so both succeed on
    // an ended run and the input is dropped.
    auto resized = call_command(app, "setup_install_resize", {{"cols", 100u}, {"rows", 30u}});
    EXPECT_TRUE(resized.has_value()) << resized.error();
    auto written = call_command(app, "setup_install_write", {{"data", "dropped\n"}});
    EXPECT_TRUE(written.has_value()) << written.error();
    // Out-of-range sizes are the shell's argument errors; nothing reaches the installer.
    auto wide = call_command(app, "setup_install_resize", {{"cols", 70000u}, {"rows", 30u}});
    ASSERT_FALSE(wide.has_value());
    EXPECT_NE(wide.error().find("`cols`"), std::string::npos) << wide.error();
}

TEST_F(Installer, AStartThatFailsKeepsThePreviousRun) {
    ASSERT_TRUE(installer().start(shell_command("echo kept")).has_value());
    ASSERT_EQ(exit_code_of(*attach()), 0);

    setup::TerminalCommand missing;
    missing.argv = {"/nonexistent/installer"};
    // The program can't be executed, and start has to report that before it gives up the earlier
    // run.
    auto failed = installer().start(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "couldn't start the install: No such file or directory");

    auto replay = attach();
    EXPECT_EQ(replay->data(), "kept\r\n");
    EXPECT_EQ(exit_code_of(*replay), 0);
}

TEST_F(Installer, APoisonedRunIsRefusedByEveryCommand) {
    ASSERT_TRUE(installer().start(shell_command("echo done")).has_value());
    ASSERT_EQ(exit_code_of(*attach()), 0);
    auto run = installer().current();
    ASSERT_TRUE(run.has_value());
    {
        // The inner block releases the lock before the commands below try to take it. Poisoning is
        // done while holding the lock, and later lock attempts then fail.
        auto guard = (*run)->lock();
        ASSERT_TRUE(guard.has_value());
        guard->poison();
    }
    auto [id, channel] = app.make_channel();
    auto calls = run_commands(id);
    // Start takes no arguments but is refused too: it has to look at the current run before it may
    // replace it.
    calls.insert(calls.begin(), {"setup_install_start", nlohmann::json::object()});
    expect_refused(app, calls, util::kPoisoned);
}

// The page's path: setup_install_start runs the embedded install script on the tool PATH.
TEST_F(Installer, TheInstallScriptRunsFromStartToTheEngineBeingInstalled) {
    TempDir tmp;
    fs::path fixtures = testing_support::source_dir() / "tests/native/fixtures/setup/bin";
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    // The fakes come first on the PATH set below, so they win over a uv or tmux installed on the
    // machine.
    for (const char* tool : {"uv", "tmux"}) fs::create_symlink(fixtures / tool, tmp / "bin" / tool);
    // Copied into strings because a later setenv may invalidate the pointer getenv returned. PATH
    // and HOME are put back as soon as start answers; the script already running keeps its own
    // copy of the environment.
    std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("PATH", ((tmp / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("FAKE_FIXTURES", fixtures.c_str(), 1);
    ::setenv("FAKE_UV_TOOL_DIR", (tmp / "uvtools").c_str(), 1);
    ::unsetenv("VELMORA_VERSION");
    ::unsetenv("VELMORA_SOURCE");

    auto started = call_command(app, "setup_install_start", nlohmann::json::object());
    ::setenv("PATH", old_path.c_str(), 1);
    ::setenv("HOME", old_home.c_str(), 1);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(started->is_null());
    auto channel = attach();
    ASSERT_EQ(exit_code_of(*channel), 0) << channel->data();
    std::string out = channel->data();
    EXPECT_NE(out.find("\x1b[32m==>\x1b[0m installing velmora\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[32m==>\x1b[0m velmora 1.4.2 is installed.\r\n"), std::string::npos) << out;
    // The fake uv is on PATH, so the download step must be skipped.
    EXPECT_EQ(out.find("installing uv"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
