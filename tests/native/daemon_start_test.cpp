// Starting, adopting and replacing the engine daemon, against the real stand-in engine: started by the
// functions under test through VELMORA_BIN or as the engine in the application's resources, or by the
// test itself as a daemon already running. Every daemon started here is ended here, by its pid.
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/engine.h"
#include "daemon/home.h"
#include "daemon/process.h"
#include "daemon/start.h"
#include "support/hostile_daemon.h"
#include "support/standin.h"
#include "support/test_app.h"
#include "util/process.h"

namespace velmora {
namespace {

using testing_support::EnvKnobs;
using testing_support::ScopedEnv;
using testing_support::StandinDaemon;
using testing_support::TempDir;

const char* const kKnobs[] = {
    "VELMORA_STANDIN_VERSION",       "VELMORA_STANDIN_VERSION_OUTPUT", "VELMORA_STANDIN_NO_DAEMON",
    "VELMORA_STANDIN_EXIT",          "VELMORA_STANDIN_EXIT_DELAY_MS",  "VELMORA_STANDIN_EXIT_STDERR_CHARS",
    "VELMORA_STANDIN_START_DELAY_MS", "VELMORA_STANDIN_IGNORE_SIGTERM", "VELMORA_STANDIN_SOCKET",
    "VELMORA_STANDIN_LISTEN",        "VELMORA_STANDIN_PORT",           "VELMORA_STANDIN_JSON_EXTRA",
};

void write(const std::filesystem::path& file, const std::string& text) {
    // Callers name files in folders that don't exist yet, such as a home that use_home has only
    // named. The stream is a temporary, closed at the end of its statement, so the next step finds
    // the complete text on disk.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The pids of "another install" and of earlier runs: started by the test, not by the app, and kept
// out of the pid file that counts the app's own spawns.
std::expected<StandinDaemon, std::string> foreign(const std::filesystem::path& home, EnvKnobs knobs = {},
                                                  std::vector<std::string> args = {"daemon", "--idle-exit"},
                                                  std::optional<std::filesystem::path> exe = std::nullopt) {
    // `knobs` is this function's own copy, so the caller's list isn't changed. The entry goes in
    // last, after whatever knobs the caller gave.
    knobs.emplace_back("VELMORA_STANDIN_PIDFILE", "");
    return StandinDaemon::start(home, knobs, std::move(args), std::move(exe));
}

class DaemonStart : public ::testing::Test {
protected:
    // The order matters: the inherited knobs go first, then home, engine and pid file are set. The
    // home folder isn't created here, so the functions under test meet a missing home unless the
    // test makes one.
    void SetUp() override {
        for (const char* knob : kKnobs) env_.unset(knob);
        use_home(tmp_ / "home");
        env_.set("VELMORA_BIN", testing_support::standin_executable().string());
        // Every daemon the functions under test start writes its pid here; the test ends them all.
        env_.set("VELMORA_STANDIN_PIDFILE", pids_file().string());
    }
    // GoogleTest runs this even when a fatal assertion has cut the test body short, so started
    // daemons don't outlive a failed test. The pid file can still be read, because tmp_ is
    // destroyed after TearDown.
    void TearDown() override {
        for (pid_t pid : spawned()) testing_support::end_process(pid);
    }

    // Changes home_ and VELMORA_HOME together, so that the path a test checks is the one the code
    // under test uses. Tests with several cases call it per case, which keeps one case's
    // daemon.json and log from deciding the next.
    void use_home(const std::filesystem::path& home) {
        home_ = home;
        env_.set("VELMORA_HOME", home.string());
    }
    std::filesystem::path pids_file() const { return tmp_ / "spawned.pids"; }
    // Reads the file anew on each call. If nothing was started there is no file, the first
    // extraction fails and the result is empty. Pids stay in the order they were written, and
    // those of earlier cases in the same test remain, so loops compare against a count taken
    // before or a running total.
    std::vector<pid_t> spawned() const {
        std::ifstream in(pids_file());
        std::vector<pid_t> out;
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }

    TempDir tmp_;
    ScopedEnv env_;
    std::filesystem::path home_;
};

// --- without an engine in the application's resources -------------------------------------------------

TEST_F(DaemonStart, AUsableDaemonIsUsedWithoutStartingAnything) {
    // Whichever install it belongs to, with or without --idle-exit.
    for (std::vector<std::string> args : {std::vector<std::string>{"daemon", "--idle-exit"}, std::vector<std::string>{"daemon"}}) {
        // The argument count gives each round its own home: "home2" with --idle-exit, "home1"
        // without it.
        use_home(tmp_ / ("home" + std::to_string(args.size())));
        auto running = foreign(home_, {}, args);
        ASSERT_TRUE(running) << running.error();
        auto got = daemon::ensure_with(std::nullopt);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->pid, static_cast<uint32_t>(running->pid()));
        // Starting an engine opens this log in the home, so its absence shows that no start was
        // even attempted, while the empty pid list below shows that none succeeded.
        EXPECT_FALSE(std::filesystem::exists(home_ / "app-daemon.log"));
    }
    EXPECT_TRUE(spawned().empty());
}

TEST_F(DaemonStart, NoUsableDaemonStartsOneAndAdoptsIt) {
    // Two pids that must not pass for a daemon: `sleep` is alive but another program, while `true`
    // has ended and been waited for, so it isn't even a zombie by the time daemon.json names it.
    auto other_program = util::spawn({.argv = {"sleep", "300"}}).value();
    auto gone = util::spawn({.argv = {"true"}}).value();
    util::wait_exit_code(gone);
    // This daemon lives in a home that no case uses. Its pid passes the daemon check, so in the
    // "hostile token" case a dead or foreign pid can't be the ground for turning the file down.
    auto live = foreign(tmp_ / "elsewhere", {{"VELMORA_STANDIN_SOCKET", (tmp_ / "elsewhere.sock").string()}});
    ASSERT_TRUE(live) << live.error();

    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"no home yet", std::nullopt},
        {"left by a dead daemon", R"({"socket":"/tmp/gone.sock","token":"t","pid":)" + std::to_string(gone) + "}"},
        {"naming another program", R"({"socket":"/tmp/x.sock","token":"t","pid":)" + std::to_string(other_program) + "}"},
        // a live daemon's pid, but a token that would end up inside an HTTP header line
        {"hostile token", "{\"socket\":\"/tmp/no.sock\",\"token\":\"t\\r\\nX-Injected: 1\",\"pid\":" +
                              std::to_string(live->pid()) + "}"},
        {"half written", R"({"socket":"/tmp/x.sock","tok)"},
    };
    // Serves as the number of the next home and as the expected length of the pid file: after the
    // third case it is 3 and spawned() must hold 3 pids. That catches both a missing start and a
    // second one.
    size_t started = 0;
    for (const auto& c : cases) {
        use_home(tmp_ / ("h" + std::to_string(started)));
        // Without a text the home folder itself is missing, so ensure_with has to create it before
        // it can open the log or start anything.
        if (c.file) write(home_ / "daemon.json", *c.file);
        auto got = daemon::ensure_with(std::nullopt);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        ++started;
        ASSERT_EQ(spawned().size(), started) << c.name;
        EXPECT_EQ(got->pid, static_cast<uint32_t>(spawned().back())) << c.name;
        // What ensure_with returned must equal what a fresh look into the home finds, so the
        // answer describes the new daemon and not the stale file that was there before.
        EXPECT_EQ(daemon::running_in(home_), got) << c.name;
        EXPECT_EQ(got->socket, home_ / "daemon.sock") << c.name;
    }
    // The sleep was started by the test and isn't in the pid file, so TearDown wouldn't end it.
    testing_support::end_process(other_program);
}

TEST_F(DaemonStart, AStartedProcessThatEndsGivesTheReason) {
    std::string letters;
    // A repeating alphabet shows exactly where the text was cut, which a single repeated letter
    // would not. The message keeps the last 500 characters: position 1500 is 1500 % 26 = 18, an
    // 'S', and position 1999 is 23, an 'X'.
    for (int i = 0; i < 2000; ++i) letters += static_cast<char>('A' + i % 26);
    const std::string upgrade = " has no `daemon` command. Upgrade it: uv tool upgrade velmora";
    struct Case {
        const char* name;
        EnvKnobs knobs;
        std::string expected;
        // Set where the text after the colon isn't pinned down, so the comparison stops at the
        // expected prefix.
        bool prefix_only = false;
    };
    // The missing command must be recognised with either quote style, and the version is named if
    // the engine gives one. Without a version the message falls back to "the installed velmora".
    // The other cases report how the process ended, plus the tail of its log.
    const Case cases[] = {
        {"no daemon command", {{"VELMORA_STANDIN_NO_DAEMON", "single"}, {"VELMORA_STANDIN_VERSION", "0.4.2"}},
         "engine too old: velmora 0.4.2" + upgrade},
        {"no daemon command, double quotes", {{"VELMORA_STANDIN_NO_DAEMON", "double"}, {"VELMORA_STANDIN_VERSION", "0.4.3"}},
         "engine too old: velmora 0.4.3" + upgrade},
        {"no daemon command and no version",
         {{"VELMORA_STANDIN_NO_DAEMON", "single"}, {"VELMORA_STANDIN_VERSION_OUTPUT", ""}},
         "engine too old: the installed velmora" + upgrade},
        {"exit status 1 after 2000 characters",
         {{"VELMORA_STANDIN_EXIT", "status:1"}, {"VELMORA_STANDIN_EXIT_STDERR_CHARS", "2000"}},
         "`velmora daemon` exited (exit status: 1): " + letters.substr(1500)},
        {"exit status 3, silent", {{"VELMORA_STANDIN_EXIT", "status:3"}}, "`velmora daemon` exited (exit status: 3): "},
        {"killed", {{"VELMORA_STANDIN_EXIT", "signal:KILL"}}, "`velmora daemon` exited (signal: 9 (SIGKILL)): ", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        use_home(tmp_ / ("h" + std::to_string(n++)));
        // Lives for one case only. If the knobs stayed set, the missing daemon command of the
        // first cases would also decide the exit status cases.
        ScopedEnv knobs;
        for (const auto& [name, value] : c.knobs) knobs.set(name, value);
        auto got = daemon::ensure_with(std::nullopt);
        ASSERT_FALSE(got) << c.name;
        if (c.prefix_only) {
            EXPECT_TRUE(got.error().starts_with(c.expected)) << c.name << ": " << got.error();
        } else {
            EXPECT_EQ(got.error(), c.expected) << c.name;
        }
    }
}

// A stand-in for an engine that fails the way a test needs: "--version" prints `version`, anything else
// writes `err` to standard error and exits with `status`.
std::filesystem::path failing_engine(const std::filesystem::path& file, const std::string& version,
                                     const std::string& err, int status) {
    // `err` lands inside a single-quoted printf format, so it must not contain a single quote.
    // Callers write one as the octal escape \047, and \377 for the byte 0xFF. A percent sign would
    // be read as a printf directive.
    write(file, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'velmora " + version + "'; exit 0; fi\nprintf '" + err +
                    "' >&2\nexit " + std::to_string(status) + "\n");
    // A file written through a stream has no execute permission, and without it the script
    // couldn't be started as an engine.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

// The byte 0xFF can't occur in UTF-8. It must turn into one U+FFFD (EF BF BD) while the text
// around it survives: "boom \377\n" becomes "boom " plus those three bytes, with the line end
// trimmed. In the first case the bad byte touches "Usage", and the old engine must still be
// recognised.
TEST_F(DaemonStart, AnInvalidByteInTheLogCostsOnlyThatByte) {
    struct Case {
        const char* name;
        std::string err;  // printf format
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {"an old engine", "\\377Usage: velmora [OPTIONS]\\nError: No such command \\047daemon\\047.\\n", 2,
         "engine too old: velmora 0.4.2 has no `daemon` command. Upgrade it: uv tool upgrade velmora"},
        {"an engine that fails", "boom \\377\\n", 1, "`velmora daemon` exited (exit status: 1): boom \xEF\xBF\xBD"},
    };
    int n = 0;
    for (const auto& c : cases) {
        use_home(tmp_ / ("h" + std::to_string(n)));
        // `n` goes up here and not in the line before, so home "h0" goes with "engine0". Each case
        // gets its own script file.
        env_.set("VELMORA_BIN", failing_engine(tmp_ / ("engine" + std::to_string(n++)), "0.4.2", c.err, c.status).string());
        auto got = daemon::ensure_with(std::nullopt);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
    }
}

TEST_F(DaemonStart, OnlyTheEndOfAFloodedLogIsRead) {
    // 100 MB on standard error before the engine ends: the tail comes from the log's end alone.
    auto engine = tmp_ / "flooding";
    write(engine, "#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' a >&2\nprintf ' the end\\n\\n' >&2\nexit 1\n");
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    env_.set("VELMORA_BIN", engine.string());
    std::expected<daemon::DaemonInfo, std::string> got;
    // The call runs inside the measurement and hands its result out through `got`, so the memory
    // it took and the error it returned can be checked separately.
    size_t growth = testing_support::peak_memory_growth([&] { got = daemon::ensure_with(std::nullopt); });
    ASSERT_FALSE(got);
    // The tail is 500 characters: " the end" takes 8, which leaves 492 letters. The two closing
    // line ends are dropped before counting; cutting first and trimming afterwards would leave
    // just 490.
    EXPECT_EQ(got.error(), "`velmora daemon` exited (exit status: 1): " + std::string(492, 'a') + " the end");
    // The limit of 32 MiB lies well under the 100,000,000 bytes written, so reading the whole log
    // into memory would exceed it.
    EXPECT_LT(growth, size_t{32} << 20);
}

// Opening a FIFO for writing normally blocks until a reader comes, and here none does. The
// expected text is that of ENXIO, which a non-blocking open gives at once. A plain blocking open
// would hang this test.
TEST_F(DaemonStart, AFifoInTheLogsPlaceFailsAtOnce) {
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::mkfifo((home_ / "app-daemon.log").c_str(), 0600), 0);
    auto got = daemon::ensure_with(std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (home_ / "app-daemon.log").string() + ": No such device or address");
    EXPECT_TRUE(spawned().empty());
}

TEST_F(DaemonStart, AnEmptyPathEntryStartsTheEngineFoundThere) {
    // The working directory (the empty entry) holds one engine, a later entry another.
    auto here = tmp_ / "here", later = tmp_ / "later";
    std::filesystem::create_directories(here);
    std::filesystem::create_directories(later);
    // Both engines exit with status 3, so the text on standard error is the one thing that tells
    // which of them ran.
    failing_engine(here / "velmora", "1.0.0", "the engine in the working directory", 3);
    failing_engine(later / "velmora", "1.0.0", "the engine later on PATH", 3);
    env_.unset("VELMORA_BIN");
    // This folder doesn't exist, so an engine installed under the real user's home can't be found
    // in place of the two made here.
    env_.set("HOME", (tmp_ / "user").string());
    // The leading colon makes the first entry empty, and by long-standing convention an empty PATH
    // entry means the working directory.
    env_.set("PATH", ":" + later.string() + ":/usr/bin:/bin");
    auto before = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is changed around these two calls
    // only and put back before the first ASSERT, which would otherwise leave the test with it
    // still changed.
    std::filesystem::current_path(here);
    auto found = daemon::find_velmora(std::getenv("PATH"));
    auto got = daemon::ensure_with(std::nullopt);
    std::filesystem::current_path(before);
    ASSERT_TRUE(found);
    // `found` may be relative to a working directory that has since been restored, so it is joined
    // to `here`. An absolute path would replace `here` in the join, so both forms are checked
    // correctly.
    EXPECT_TRUE(std::filesystem::equivalent(here / "velmora", here / *found)) << *found;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "`velmora daemon` exited (exit status: 3): the engine in the working directory");
}

TEST_F(DaemonStart, ADaemonJsonThatIsNoRegularFileIsReportedAndStartsNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string why;
    };
    // Reading the first two blindly would block or never end, so the kind of file has to be
    // checked first. The last one is regular and valid JSON, but with 1,048,578 bytes it is far
    // over the limit of 65,536, so its size alone must refuse it.
    const Case cases[] = {
        {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, " is not a regular file"},
        {"a link to /dev/zero", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); },
         " is not a regular file"},
        {"a folder", [](const auto& f) { std::filesystem::create_directories(f); }, " is not a regular file"},
        {"a file of 1 MiB", [](const auto& f) { write(f, "{" + std::string(1 << 20, ' ') + "}"); },
         " is larger than 64 KiB"},
    };
    int n = 0;
    for (const auto& c : cases) {
        use_home(tmp_ / ("h" + std::to_string(n++)));
        std::filesystem::create_directories(home_);
        auto file = home_ / "daemon.json";
        c.make(file);
        // Through an Engine, whose cache lock must come out of this unpoisoned.
        daemon::Engine engine([] { return daemon::ensure_with(std::nullopt); });
        // The first of two requests through one Engine. Its failure must not be remembered: the
        // second request has to call the start function again and find the daemon that is running
        // by then.
        auto reply = engine.request("GET", "/v1/meta", std::nullopt);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), "no running velmora daemon: " + file.string() + c.why) << c.name;
        EXPECT_TRUE(spawned().empty()) << c.name;

        // Once a healthy engine has written a good file, the same Engine uses it.
        std::filesystem::remove_all(file);
        // The path is clear by now. For the link, remove_all took away the link itself and not
        // /dev/zero, and it also handles the folder, so the daemon can write a regular file there.
        auto running = foreign(home_);
        ASSERT_TRUE(running) << running.error();
        reply = engine.request("GET", "/v1/meta", std::nullopt);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ(reply->status, 200) << c.name;
    }
}

// An unreadable daemon.json must not be mistaken for a missing one. That mistake would start a
// second daemon beside the healthy one, so the call has to fail and name the cause.
TEST_F(DaemonStart, ACheckThatCannotBeMadeIsNoAnswerAndStartsNothing) {
    auto running = foreign(home_);
    ASSERT_TRUE(running) << running.error();
    // Use up every descriptor: neither daemon.json nor the daemon's command line can be read.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // At most 256 descriptors keeps the filling loop short. Only the soft limit is lowered. The
    // hard limit stays, so the old value can be restored without privileges.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Opens until the system refuses, so not one descriptor is left for the call under test. They
    // are kept in `held` to be closed again.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    auto got = daemon::ensure_with(std::nullopt);
    // Must come before the checks. spawned() needs a descriptor of its own, and if it couldn't
    // open the pid file it would return an empty list and seem to prove that nothing was started.
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_FALSE(got) << "pid " << got->pid;
    EXPECT_NE(got.error().find(std::strerror(EMFILE)), std::string::npos) << got.error();
    EXPECT_TRUE(spawned().empty());
    EXPECT_TRUE(daemon::is_daemon(running->pid()));
}

TEST_F(DaemonStart, ARunningDaemonIsFoundWithoutStartingAProgram) {
    auto running = foreign(home_);
    ASSERT_TRUE(running) << running.error();
    // No ps (nor anything else) on PATH: the daemon's identity comes from /proc.
    std::filesystem::create_directories(tmp_ / "empty-bin");
    env_.set("PATH", (tmp_ / "empty-bin").string());
    auto got = daemon::ensure_with(std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->pid, static_cast<uint32_t>(running->pid()));
    EXPECT_TRUE(spawned().empty());
}

TEST_F(DaemonStart, FailuresBeforeAnythingRuns) {
    // "plain/home" can't be created beneath a regular file, which gives "Not a directory". The
    // folder named app-daemon.log can't be opened for writing, which gives "Is a directory".
    write(tmp_ / "plain", "a regular file where the engine home is expected");
    std::filesystem::create_directories(tmp_ / "logdir/app-daemon.log");
    std::filesystem::create_directories(tmp_ / "empty-bin");
    struct Case {
        const char* name;
        std::function<void(ScopedEnv&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"no such engine", [](ScopedEnv& e) { e.set("VELMORA_BIN", "/no/such/velmora"); },
         "couldn't start /no/such/velmora daemon: No such file or directory"},
        {"no engine anywhere",
         [&](ScopedEnv& e) {
             e.unset("VELMORA_BIN");
             e.set("PATH", (tmp_ / "empty-bin").string() + ":/usr/bin:/bin");
             e.set("HOME", (tmp_ / "user").string());
         },
         "velmora isn't installed: no `velmora` on PATH, in uv's tool directory, in ~/.local/bin or in Homebrew's bin"},
        {"home is a file", [&](ScopedEnv& e) { e.set("VELMORA_HOME", (tmp_ / "plain/home").string()); },
         (tmp_ / "plain/home").string() + ": Not a directory"},
        {"log is a folder", [&](ScopedEnv& e) { e.set("VELMORA_HOME", (tmp_ / "logdir").string()); },
         (tmp_ / "logdir/app-daemon.log").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        // Applied on top of the fixture's settings and gone at the end of the round, so each case
        // differs from the normal setup only by what its `arrange` changes.
        ScopedEnv e;
        c.arrange(e);
        auto got = daemon::ensure_with(std::nullopt);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
    }
    EXPECT_TRUE(spawned().empty());
}

// A daemon that needs longer than one call waits: the caller hears "engine starting" and a later call
// adopts the same process.
TEST_F(DaemonStart, SlowDaemonIsReportedStartingThenAdoptedWithoutASecondSpawn) {
    // One call waits at least 20 seconds, as checked below. At 24 seconds the daemon misses the
    // first call and comes up early in the second.
    env_.set("VELMORA_STANDIN_START_DELAY_MS", "24000");
    auto first = daemon::ensure_with(std::nullopt);
    ASSERT_FALSE(first);
    ASSERT_EQ(spawned().size(), 1u);
    const pid_t pid = spawned().front();
    const std::string starting = "engine starting: `velmora daemon` (pid " + std::to_string(pid) + ") has been starting for ";
    ASSERT_TRUE(first.error().starts_with(starting)) << first.error();
    EXPECT_TRUE(first.error().ends_with("s"));
    // The text after the prefix is a number followed by "s", as in "20s". stoi reads the digits
    // and stops at the letter.
    EXPECT_GE(std::stoi(first.error().substr(starting.size())), 20) << first.error();

    std::expected<daemon::DaemonInfo, std::string> got = first;
    // Stops at the first success. Until then each answer must name the same pid, which shows that
    // a repeated call waits for the process already started. Five calls bound the test if the
    // daemon never comes up.
    for (int call = 0; call < 5 && !got; ++call) {
        got = daemon::ensure_with(std::nullopt);
        if (!got) {
            EXPECT_TRUE(got.error().starts_with(starting)) << got.error();
        }
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->pid, static_cast<uint32_t>(pid));
    EXPECT_EQ(spawned().size(), 1u);
}

// --- with an engine in the application's resources -----------------------------------------------------

class BundledStart : public DaemonStart {
protected:
    void SetUp() override {
        DaemonStart::SetUp();
        engine_ = testing_support::make_bundle(tmp_ / "app/Resources/engine", "abc123");
    }
    // The daemon of the bundled engine as an earlier run of the app left it.
    std::expected<StandinDaemon, std::string> earlier_run() {
        // The build id becomes part of the daemon's command line when it starts. Rewriting BUILD
        // afterwards changes what the app expects, not what this daemon reports.
        return foreign(home_, {}, {"daemon", "--idle-exit"}, engine_ / "bin/velmora");
    }
    std::filesystem::path engine_;
};

// The BUILD check comes before the decision about a running daemon: a usable daemon in the home
// doesn't hide a broken bundle, and it isn't stopped either.
TEST_F(BundledStart, AnEngineWithoutBuildFailsEvenWhileADaemonRuns) {
    auto running = foreign(home_);
    ASSERT_TRUE(running) << running.error();
    std::filesystem::remove(engine_ / "BUILD");
    auto got = daemon::ensure_with(engine_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "this velmora app's engine is incomplete (no " + (engine_ / "BUILD").string() +
                               "): download it again from https://velmora.dev/download");
    EXPECT_TRUE(daemon::is_daemon(running->pid()));
    EXPECT_TRUE(spawned().empty());
}

TEST_F(BundledStart, SameBuildIsReusedOtherBuildAndIdleExitDaemonsAreReplaced) {
    struct Case {
        const char* name;
        // A function, not a daemon, so that the start happens inside the loop, after the home has
        // been switched and BUILD written back.
        std::function<std::expected<StandinDaemon, std::string>()> start;
        std::string build_now;
        bool reused;
    };
    const Case cases[] = {
        {"same build", [&] { return earlier_run(); }, "abc123", true},
        {"other build", [&] { return earlier_run(); }, "fed987", false},
        {"another install with --idle-exit", [&] { return foreign(home_); }, "abc123", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        use_home(tmp_ / ("h" + std::to_string(n++)));
        // An earlier case may have left another id here, and the daemon to be started must carry
        // abc123.
        write(engine_ / "BUILD", "abc123\n");
        auto running = c.start();
        ASSERT_TRUE(running) << c.name << ": " << running.error();
        const pid_t old = running->pid();
        // Now the app's build can differ from the running one. In the second case the daemon
        // carries abc123 while the app holds fed987, so it must be replaced.
        write(engine_ / "BUILD", c.build_now + "\n");
        // The pid file grows over the cases. The daemons of `start` aren't in it, so the second
        // case goes from 0 to 1 and the third from 1 to 2.
        auto before = spawned().size();

        auto got = daemon::ensure_with(engine_);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        if (c.reused) {
            EXPECT_EQ(got->pid, static_cast<uint32_t>(old)) << c.name;
            EXPECT_EQ(spawned().size(), before) << c.name;
            continue;
        }
        EXPECT_FALSE(testing_support::process_alive(old)) << c.name << ": the old daemon made way";
        ASSERT_EQ(spawned().size(), before + 1) << c.name;
        EXPECT_EQ(got->pid, static_cast<uint32_t>(spawned().back())) << c.name;
        auto line = daemon::ps(got->pid).value_or("");
        EXPECT_TRUE(line.starts_with(engine_.string() + "/python/bin/python3 ")) << line;
        // The closing space belongs to the check: it makes the whole id match, so a longer id that
        // merely begins with build_now would fail.
        EXPECT_NE(line.find("-X velmora-build=" + c.build_now + " "), std::string::npos) << line;
    }
}

TEST_F(BundledStart, ADaemonOfAnotherInstallWithoutIdleExitIsAConflict) {
    // The missing --idle-exit decides here. With it, another install's daemon is replaced, as in
    // the test above; without it the daemon is left alone and the user has to stop it.
    auto running = foreign(home_, {}, {"daemon"});
    ASSERT_TRUE(running) << running.error();
    auto line = daemon::ps(running->pid()).value();
    // The message names the program by the first word of the command line, so the expected text is
    // built from the same word.
    auto program = line.substr(0, line.find(' '));
    auto got = daemon::ensure_with(engine_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "engine conflict: a velmora daemon from another install (" + program +
                               ") is running, not this app's own engine. Stop it (`velmora daemon stop`, with that "
                               "velmora) and reopen the app");
    EXPECT_TRUE(daemon::is_daemon(running->pid())) << "left running";
    EXPECT_TRUE(spawned().empty());
}

TEST_F(BundledStart, ReuseRunningReadsTheCommandLine) {
    auto same = earlier_run();
    ASSERT_TRUE(same) << same.error();
    auto sleeper = util::spawn({.argv = {"sleep", "300"}}).value();
    EXPECT_EQ(daemon::reuse_running(engine_, same->pid()), daemon::Course::reuse);
    // A prefix of the build id is another build.
    write(engine_ / "BUILD", "abc12");
    // A search for the id without a look at what follows it would find abc12 inside abc123 and
    // wrongly reuse the daemon. BUILD has no line end here, unlike in the other tests, and must be
    // read all the same.
    EXPECT_EQ(daemon::reuse_running(engine_, same->pid()), daemon::Course::replace);
    // Another program, or a pid that is gone: a conflict naming its first word, or "(unknown)".
    EXPECT_EQ(daemon::reuse_running(engine_, sleeper).error(),
              "engine conflict: a velmora daemon from another install (sleep) is running, not this app's own engine. "
              "Stop it (`velmora daemon stop`, with that velmora) and reopen the app");
    testing_support::end_process(sleeper);
    EXPECT_TRUE(daemon::reuse_running(engine_, sleeper).error().starts_with(
        "engine conflict: a velmora daemon from another install ((unknown)) is running"));
    std::filesystem::remove(engine_ / "BUILD");
    // Even the engine's own daemon gets no course once BUILD is gone, because there is nothing
    // left to compare it with.
    EXPECT_TRUE(daemon::reuse_running(engine_, same->pid()).error().starts_with("this velmora app's engine is incomplete"));
}

TEST_F(BundledStart, ADaemonThatIgnoresSigtermIsReportedAfterFifteenSeconds) {
    // With the default --idle-exit this daemon is of the kind that gets replaced, so the attempt
    // to stop it is really made.
    auto stubborn = foreign(home_, {{"VELMORA_STANDIN_IGNORE_SIGTERM", "1"}});
    ASSERT_TRUE(stubborn) << stubborn.error();
    auto got = daemon::ensure_with(engine_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the previous velmora daemon (pid " + std::to_string(stubborn->pid()) + ") didn't stop within 15s");
    // Still alive after the wait, so nothing stronger than a signal it can ignore was sent. No new
    // engine is started beside it either.
    EXPECT_TRUE(daemon::is_daemon(stubborn->pid()));
    EXPECT_TRUE(spawned().empty());
}

// While our own daemon comes up (and then fails), a daemon of another start shows up in the home:
// without an engine in the resources it is adopted; with one it must be this engine's own.
TEST_F(BundledStart, ADaemonThatAppearsWhileWaiting) {
    for (bool bundled : {false, true}) {
        use_home(tmp_ / (bundled ? "with-engine" : "without-engine"));
        // Starts listening well before our own start gives up, which it does after its delay.
        auto other = StandinDaemon::start(home_, {{"VELMORA_STANDIN_PIDFILE", ""}, {"VELMORA_STANDIN_START_DELAY_MS", "1500"}},
                                          {"daemon", "--idle-exit"}, std::nullopt, false);
        ASSERT_TRUE(other) << other.error();
        // Set after `other` was started, so they affect only the app's own start. `other` comes up
        // after 1.5 seconds and our process ends after 8, which leaves about 6.5 seconds to notice
        // it.
        ScopedEnv failing;
        failing.set("VELMORA_STANDIN_EXIT", "status:1");
        failing.set("VELMORA_STANDIN_EXIT_DELAY_MS", "8000");
        auto before = spawned().size();
        auto got = daemon::ensure_with(bundled ? std::optional(engine_) : std::nullopt);
        // `other` isn't listening yet when ensure_with first looks, so one start of our own is
        // expected in both rounds, whatever the outcome.
        EXPECT_EQ(spawned().size(), before + 1);
        if (!bundled) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->pid, static_cast<uint32_t>(other->pid()));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "another velmora daemon (pid " + std::to_string(other->pid()) +
                                       ") started while this app started its own");
            EXPECT_TRUE(daemon::is_daemon(other->pid())) << "nothing is stopped while waiting";
        }
    }
}

// 2147483648 is 2^31, one more than a signed 32-bit pid can hold. 4294967295 would turn into -1,
// which kill() takes as every process the caller may signal, so such values must be refused before
// a signal is sent.
TEST(StopDaemon, APidThatDoesNotFitIsRefused) {
    EXPECT_EQ(daemon::stop_daemon(2147483648u).error(), "bad daemon pid 2147483648");
    EXPECT_EQ(daemon::stop_daemon(4294967295u).error(), "bad daemon pid 4294967295");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Waits (bounded) until `pid` has ended, leaving it unreaped: the zombie that ps shows as defunct.
bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable, so the test can look at the zombie first and reap
    // it later with wait_exit_code. The result is false if waitid fails, for instance because
    // `pid` isn't a child of this process.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ProcessFacts, ProcGivesTheCommandLinePsGivesAndSoTheSameDaemonAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool same_text;  // ps shows text beyond ASCII as its locale lets it
    };
    std::string controls;
    // Gives the 31 characters from 1 to 31, and DEL follows. Zero is left out because it would end
    // the argument.
    for (char c = 1; c < 0x20; ++c) controls += c;
    controls += '\x7f';
    // With `sh -c`, the words after the script become $0, $1 and so on. They show up in the
    // command line without being run, so a plain shell can look like an engine daemon. In the last
    // case the telling words come after 20,000 other characters and must still be seen.
    const Case cases[] = {
        {"an engine daemon", {"/bin/sh", "-c", "sleep 600", "velmora", "daemon", "--idle-exit"}, true},
        {"no daemon word", {"/bin/sh", "-c", "sleep 600", "velmora", "serve"}, true},
        {"control characters", {"/bin/sh", "-c", "sleep 600", "a" + controls + "b", "velmora\ndaemon"}, true},
        {"beyond ASCII", {"/bin/sh", "-c", "sleep 600", "h\xC3\xA9llo \xE2\x9C\x93 \xFF", "velmora-daemon"}, false},
        {"a long argument", {"/bin/sh", "-c", "sleep 600", std::string(20000, 'v'), "velmora", "daemon"}, true},
    };
    std::vector<pid_t> started;
    for (const auto& c : cases) {
        util::ProcessOptions o;
        o.argv = c.argv;
        o.discard_output = true;
        o.new_session = true;  // so that its sleep ends with it
        auto pid = util::spawn(o);
        ASSERT_TRUE(pid) << pid.error();
        started.push_back(*pid);
    }
    // Until its exec, a child still shows the test's own command line.
    for (size_t i = 0; i < started.size(); ++i) {
        auto proc = daemon::command_line_checked(static_cast<std::uint32_t>(started[i]));
        // Tries 400 times at 25 ms, about 10 seconds in all. The outer value says whether the
        // check could be made, the inner one whether there was a command line, so both are tested
        // before the text is read.
        for (int k = 0; k < 400 && !(proc && *proc && (*proc)->starts_with("/bin/sh -c")); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            proc = daemon::command_line_checked(static_cast<std::uint32_t>(started[i]));
        }
        auto ps = daemon::ps_checked(static_cast<std::uint32_t>(started[i]));
        ASSERT_TRUE(proc && ps) << cases[i].name;
        if (cases[i].same_text) EXPECT_EQ(*proc, *ps) << cases[i].name;
        // Compared for all cases, including the one whose text may differ: whichever source is
        // used, the verdict must be the same.
        EXPECT_EQ(daemon::is_daemon_now(static_cast<std::uint32_t>(started[i])),
                  daemon::is_daemon_checked(static_cast<std::uint32_t>(started[i])))
            << cases[i].name;
    }
    // Fixed answers, in the order of `cases`, since two sources that agree could still both be
    // wrong. Only "serve" is no daemon; a line feed or a hyphen between the two words still counts
    // as one.
    const bool daemons[] = {true, false, true, true, true};
    for (size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(daemon::is_daemon_now(static_cast<std::uint32_t>(started[i])), daemons[i]) << cases[i].name;

    // Ended but not yet waited for, then gone.
    util::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "exit 0", "velmora", "daemon"};
    auto zombie = util::spawn(o);
    ASSERT_TRUE(zombie);
    ASSERT_TRUE(ended_unreaped(*zombie));
    auto id = static_cast<std::uint32_t>(*zombie);
    // A zombie no longer has its arguments, so the two sources are held to each other here and not
    // to a fixed text.
    EXPECT_EQ(daemon::command_line_checked(id), daemon::ps_checked(id));
    EXPECT_EQ(daemon::is_daemon_now(id), daemon::is_daemon_checked(id));
    // Reaping frees the pid. From here on the check itself must succeed and report that there is
    // no such process, which isn't the same as a check that failed.
    util::wait_exit_code(*zombie);
    auto gone = daemon::command_line_checked(id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);
    EXPECT_EQ(daemon::is_daemon_now(id), false);

    // Each child leads its own session and so its own process group. The negative pid signals that
    // whole group, the shell's sleep included, and the wait then reaps the shell.
    for (pid_t pid : started) {
        ::kill(-pid, SIGKILL);
        util::wait_exit_code(pid);
    }
}

}  // namespace
}  // namespace velmora
